#pragma once
// The common part of the helper programs that stand on the session bus for the keyring tests
// (silent_bus_name, standin_prompter).

#include <gio/gio.h>

namespace lks::testing {

// The session bus; nullptr after printing why, prefixed with `program`.
GDBusConnection* sessionBusOrComplain(const char* program);

// Owns `name` on `bus` (never queued behind another owner), prints "ready" and serves the bus
// until the process is stopped. Returns main's exit status when the name cannot be owned.
int ownNameAndServe(GDBusConnection* bus, const char* name, const char* program);

} // namespace lks::testing
