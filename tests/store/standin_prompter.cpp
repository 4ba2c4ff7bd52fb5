// Stands in for the desktop's keyring prompt: owns the name the keyring daemon asks for a
// password prompt and answers the first password prompt with PASSWORD after DELAY_MS, as a
// player typing the keyring password would. Prints "ready" once the name is owned.
// Usage: standin_prompter PASSWORD DELAY_MS
#define GCR_API_SUBJECT_TO_CHANGE
#include <cstdio>
#include <cstdlib>

#include <gcr/gcr-base.h>

#include "bus_name.h"

// The mock prompt type of gcr's mock prompter: exported by the library, not declared.
extern "C" GType _gcr_mock_prompt_get_type();

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: standin_prompter PASSWORD DELAY_MS\n");
        return 2;
    }
    GDBusConnection* bus = lks::testing::sessionBusOrComplain("standin_prompter");
    if (!bus) {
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

    return lks::testing::ownNameAndServe(bus, "org.gnome.keyring.SystemPrompter",
                                         "standin_prompter");
}
