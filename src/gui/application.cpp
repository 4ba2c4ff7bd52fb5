#include "gui/application.h"

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <utility>
#include <vector>

#include <QEvent>
#include <QScreen>
#include <QTimer>
#include <QWidget>
#include <QtGui/private/qhighdpiscaling_p.h>

#include "platform/crashreport.h"

namespace lks {
namespace {

struct InstalledHandler {
    const void* owner = nullptr;
    FailureHandler handler;
};

InstalledHandler& installedHandler() {
    static InstalledHandler installed;
    return installed;
}

// Ends the event loop once the watched window has accepted its close.
class CloseWatcher : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Close) {
            // Queued, so the window handles the close first; a close it refused is no end.
            QTimer::singleShot(0, this, [window = static_cast<QWidget*>(watched)] {
                if (!window->isVisible()) {
                    QCoreApplication::quit();
                }
            });
        }
        return QObject::eventFilter(watched, event);
    }
};

bool userChoseScaleFactors() {
    return !qEnvironmentVariableIsEmpty("QT_SCALE_FACTOR") ||
           !qEnvironmentVariableIsEmpty("QT_SCREEN_SCALE_FACTORS");
}

void snapScreenScaleFactor(QScreen* screen) {
    // Qt's own factor for the screen, without the window system's integer ratio (a Wayland
    // output scaled by 2 keeps that 2 on top): with the pass-through policy, the screen's dots
    // per inch over 96.
    const qreal raw = QHighDpiScaling::factor(screen);
    const qreal snapped = snapScaleFactor(raw);
    if (qFuzzyCompare(raw, snapped)) {
        return;
    }
    // Qt only consults a factor set for a screen once some screen's factor differs from 1,
    // so a screen that snaps down to 1 is first given another factor.
    if (qFuzzyCompare(snapped, qreal(1))) {
        QHighDpiScaling::setScreenFactor(screen, 2);
    }
    QHighDpiScaling::setScreenFactor(screen, snapped);
}

extern "C" void endOnInterrupt(int) {
    // Only async-signal-safe calls here; the process ends without unwinding or reporting.
    std::_Exit(0);
}

} // namespace

LauncherApplication::LauncherApplication(int& argc, char** argv) : QApplication(argc, argv) {
    if (userChoseScaleFactors()) {
        return;
    }
    for (QScreen* screen : screens()) {
        snapScreenScaleFactor(screen);
    }
    connect(this, &QGuiApplication::screenAdded, this, &snapScreenScaleFactor);
}

bool LauncherApplication::notify(QObject* receiver, QEvent* event) {
    try {
        return QApplication::notify(receiver, event);
    } catch (...) {
        handleWindowFailure(std::current_exception());
        return false;
    }
}

void setWindowFailureHandler(const void* owner, FailureHandler handler) {
    installedHandler() = {owner, std::move(handler)};
}

void clearWindowFailureHandler(const void* owner) {
    if (installedHandler().owner == owner) {
        installedHandler() = {};
    }
}

void handleWindowFailure(const std::exception_ptr& failure) {
    // Copied, so a handler that replaces itself does not destroy the function it runs in.
    const FailureHandler handler = installedHandler().handler;
    try {
        if (handler) {
            handler(failure);
        } else {
            writeCrashReport(failure);
        }
    } catch (...) {
        // The report itself failed; what escaped first is already on standard error or lost,
        // and a failure here must not take the event loop down with it.
    }
}

qreal snapScaleFactor(qreal raw) {
    return std::max<qreal>(1, std::round(raw * 4) / 4);
}

void installInterruptHandler() {
    std::signal(SIGINT, endOnInterrupt);
}

void sendQtMessagesToStandardError() {
    qInstallMessageHandler(
        [](QtMsgType type, const QMessageLogContext& context, const QString& message) {
            std::cerr << qFormatLogMessage(type, context, message).toStdString() << std::endl;
            if (type == QtFatalMsg) {
                std::abort();
            }
        });
}

void prepareApplicationAttributes() {
    QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
    QCoreApplication::setAttribute(Qt::AA_UseHighDpiPixmaps);
    // Qt 5 rounds the factor by default: 150 % becomes 200 %, and the window no longer fits
    // a 1080p screen. The application object then snaps the exact factor to a quarter.
    QGuiApplication::setHighDpiScaleFactorRoundingPolicy(
        Qt::HighDpiScaleFactorRoundingPolicy::PassThrough);
}

void quitWhenClosed(QWidget& window) {
    // Qt's own rule ends the program when the last visible window closes, and the launcher
    // window is hidden while the game runs: a dialog closed then would end it mid-game.
    QApplication::setQuitOnLastWindowClosed(false);
    auto* watcher = new CloseWatcher(&window);
    window.installEventFilter(watcher);
}

} // namespace lks
