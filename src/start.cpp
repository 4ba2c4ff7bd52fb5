// The launcher's entry point: the two channels, the launcher thread, the window, on Windows
// the update service, and Qt's event loop until the window closes.

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <optional>

#include <QEvent>
#include <QMessageBox>
#include <QWindow>

#include "config/localizer.h"
#include "config/settings.h"
#include "gui/application.h"
#include "gui/frame.h"
#include "gui/processexit.h"
#include "gui/qtext.h"
#include "launcher/channel.h"
#include "launcher/runlauncher.h"
#include "net/http.h"
#include "net/proxy.h"
#include "platform/crashreport.h"
#include "platform/logfile.h"
#include "platform/thread.h"
#include "store/savedlogins.h"

#ifdef _WIN32
#include <windows.h>

#include "updater/updater.h"
#endif

namespace {

// With LKS_BENCH_STARTUP set, reports the moment the window is first exposed on standard
// error, so the start-up benchmark can time the way to a visible window from outside.
class FirstExposureReporter : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Expose && !reported_) {
            auto* window = qobject_cast<QWindow*>(watched);
            if (window != nullptr && window->isExposed()) {
                reported_ = true;
                std::cerr << "lks-bench: window exposed" << std::endl;
            }
        }
        return QObject::eventFilter(watched, event);
    }

private:
    bool reported_ = false;
};

int runWindow(int& argc, char** argv, lks::MessageChannel& guiToLauncher,
              lks::MessageChannel& launcherToGui) {
    lks::prepareApplicationAttributes();
    lks::LauncherApplication application(argc, argv);
    lks::LauncherFrame* frame = nullptr;
    try {
        frame = new lks::LauncherFrame(lks::qs(lks::text::GUI_WindowTitle), launcherToGui,
                                       guiToLauncher);
    } catch (...) {
        // The window never came up, so its own failure handler cannot show this.
        lks::writeCrashReport(std::current_exception());
        QMessageBox::critical(nullptr, lks::qs(lks::text::GUI_Error),
                              lks::qs(lks::text::ERR_UnknownTraceback));
        return 1;
    }
    lks::quitWhenClosed(*frame);
    if (std::getenv("LKS_BENCH_STARTUP") != nullptr && frame->windowHandle() != nullptr) {
        frame->windowHandle()->installEventFilter(new FirstExposureReporter(frame));
    }
#ifdef _WIN32
    // Lives until the process ends: the library may call its callbacks at any time.
    static lks::Updater updater(launcherToGui);
    updater.checkForUpdates();
#endif
    const int status = application.exec();
    delete frame;
    return status;
}

} // namespace

int main(int argc, char** argv) {
    // First, so the log file holds every line of the run.
    if (const std::optional<std::filesystem::path> folder = lks::defaultLogFolder()) {
        lks::startLogFile(*folder);
    }
    lks::sendQtMessagesToStandardError();
    lks::installInterruptHandler();
    lks::http::setDefaultCaFile(lks::settings().caFile);
    lks::http::installProxyEnvironment(lks::http::ProxyEnvironment::fromProcess());
    lks::http::setProxyLookupLimit([] { return lks::timeouts().proxyLookup; });
    lks::announceCredentialStore();

    // Never destroyed: the launcher thread may still wait on them when the process ends.
    auto* guiToLauncher = new lks::MessageChannel;
    auto* launcherToGui = new lks::MessageChannel;

    lks::startDetachedThread("Launcher-Thread", [guiToLauncher, launcherToGui] {
        lks::run_launcher(*guiToLauncher, *launcherToGui);
    });

    const int status = runWindow(argc, argv, *guiToLauncher, *launcherToGui);
    lks::endProcess(status);
}
