// Stands in for the desktop's keyring prompt: owns the name the keyring daemon asks for a
// password prompt and answers the first password prompt with PASSWORD after DELAY_MS, as a
// player typing the keyring password would. Prints "ready" once the name is owned.
// Usage: standin_prompter PASSWORD DELAY_MS
#define GCR_API_SUBJECT_TO_CHANGE
#include <gcr/gcr-base.h>

#include <cstdio>
#include <cstdlib>

// The mock prompt type of gcr's mock prompter: exported by the library, not declared.
extern "C" GType _gcr_mock_prompt_get_type();

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: standin_prompter PASSWORD DELAY_MS\n");
        return 2;
    }
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        std::fprintf(stderr, "standin_prompter: %s\n", error->message);
        return 1;
    }
    // gcr's mock prompter answers on a private connection of its own; its prompts are
    // offered here under the name the keyring daemon calls, on this process's connection.
    gcr_mock_prompter_start();
    gcr_mock_prompter_set_delay_msec(static_cast<guint>(std::atoi(argv[2])));
    gcr_mock_prompter_expect_password_ok(argv[1], nullptr);
    GcrSystemPrompter* prompter =
        gcr_system_prompter_new(GCR_SYSTEM_PROMPTER_SINGLE, _gcr_mock_prompt_get_type());
    gcr_system_prompter_register(prompter, bus);

    constexpr guint32 kDoNotQueue = 4;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.gnome.keyring.SystemPrompter", kDoNotQueue),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    if (!reply) {
        std::fprintf(stderr, "standin_prompter: %s\n", error->message);
        return 1;
    }
    guint32 result = 0;
    g_variant_get(reply, "(u)", &result);
    g_variant_unref(reply);
    if (result != 1) { // DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER
        std::fprintf(stderr, "standin_prompter: the prompter name is taken\n");
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    g_main_loop_run(loop);
    return 0;
}
