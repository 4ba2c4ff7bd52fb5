#include "launcher/runlauncher.h"

#include <exception>
#include <iostream>

#include "launcher/launcher.h"
#include "launcher/localizer.h"
#include "platform/crashreport.h"

namespace lks {

void runWithCrashGuard(MessageChannel& launcherToGui, const std::function<void()>& body) {
    try {
        body();
    } catch (...) {
        try {
            writeCrashReport(std::current_exception());
        } catch (...) {
            // The window must still learn of the failure, or nothing would drive it.
            std::cerr << "The crash report could not be written" << std::endl;
        }
        launcherToGui.post(fatalErrorMessage(std::string(text::ERR_UnknownTraceback)));
    }
}

void run_launcher(MessageChannel& guiToLauncher, MessageChannel& launcherToGui) {
    runWithCrashGuard(launcherToGui, [&] {
        LKSLauncher launcher(guiToLauncher, launcherToGui);
        launcher.start();
    });
}

} // namespace lks
