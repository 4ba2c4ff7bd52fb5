// The launcher thread's last line of defence, apart from the launcher itself so that it can
// be exercised on its own.

#include <exception>
#include <iostream>

#include "config/localizer.h"
#include "launcher/runlauncher.h"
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

} // namespace lks
