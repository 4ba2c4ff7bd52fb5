// Owns a name on the session bus and never answers a call to it: a keyring prompter that
// nobody attends to, as seen from the keyring daemon. Prints "ready" once the name is owned.
// Usage: silent_bus_name NAME
#include <cstdio>

#include <gio/gio.h>

#include "bus_name.h"

namespace {

GDBusMessage* dropMethodCalls(GDBusConnection*, GDBusMessage* message, gboolean incoming,
                              gpointer) {
    if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
        g_object_unref(message);
        return nullptr;
    }
    return message;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: silent_bus_name NAME\n");
        return 2;
    }
    GDBusConnection* bus = lks::testing::sessionBusOrComplain("silent_bus_name");
    if (!bus) {
        return 1;
    }
    g_dbus_connection_add_filter(bus, dropMethodCalls, nullptr, nullptr);
    return lks::testing::ownNameAndServe(bus, argv[1], "silent_bus_name");
}
