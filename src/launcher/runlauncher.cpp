/*
 * Builds the launcher on the two channels and runs its chain of states inside the crash guard.
 */
#include "launcher/runlauncher.h"

#include "launcher/launcher.h"

namespace lks {

void run_launcher(MessageChannel& guiToLauncher, MessageChannel& launcherToGui) {
    runWithCrashGuard(launcherToGui, [&] {
        LKSLauncher launcher(guiToLauncher, launcherToGui);
        launcher.start();
    });
}

} // namespace lks
