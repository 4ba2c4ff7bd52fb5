/*
 * Connects a test helper to the session bus and claims a well-known name there, then serves the
 * bus until the process is killed. ownNameAndServe takes the connection from sessionBusOrComplain,
 * asks the bus daemon for the name, and prints "ready" only once it is the primary owner.
 */
#include "bus_name.h"

#include <cstdio>

namespace lks::testing {

GDBusConnection* sessionBusOrComplain(const char* program) {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        std::fprintf(stderr, "%s: %s\n", program, error->message);
    }
    return bus;
}

int ownNameAndServe(GDBusConnection* bus, const char* name, const char* program) {
    // The RequestName flag that refuses the name at once instead of queueing behind its current
    // owner.
    constexpr guint32 kDoNotQueue = 4;
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", name, kDoNotQueue), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1,
        nullptr, &error);
    if (!reply) {
        std::fprintf(stderr, "%s: %s\n", program, error->message);
        return 1;
    }
    guint32 result = 0;
    g_variant_get(reply, "(u)", &result);
    g_variant_unref(reply);
    if (result != 1) { // DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER
        std::fprintf(stderr, "%s: %s is taken\n", program, name);
        return 1;
    }
    std::printf("ready\n");
    // Stdout into a pipe is block-buffered, so without this flush "ready" would stay buffered
    // while the loop blocks.
    std::fflush(stdout);
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    g_main_loop_run(loop);
    return 0;
}

} // namespace lks::testing
