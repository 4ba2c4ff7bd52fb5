#pragma once
// The end of the launcher process. Free of Qt so the Windows-only units can use it.

namespace lks {

// Clean-up that must run when the launcher ends normally (the update library's).
void atProcessExit(void (*cleanup)());

// Ends the process with `status` once the window has closed: runs the clean-ups registered
// above and flushes the standard streams, but runs no static destructors, so background
// threads still at work (waiting for the player's answer, patching) are stopped where they
// are instead of finding their objects destroyed under them.
[[noreturn]] void endProcess(int status);

} // namespace lks
