#pragma once
// The launcher thread's routine and its crash guard.

#include <functional>

#include "launcher/channel.h"

namespace lks {

// Runs the launcher state machine until its chain of states comes to rest. A failure that
// escapes it is written as a crash report and turned into the fatal error message.
void run_launcher(MessageChannel& guiToLauncher, MessageChannel& launcherToGui);

// The crash guard itself: runs `body`; if anything escapes it, writes the crash report
// (standard error and crash.txt) and posts the fatal error message, also when crash.txt
// cannot be written.
void runWithCrashGuard(MessageChannel& launcherToGui, const std::function<void()>& body);

} // namespace lks
