#pragma once
// The application object of the launcher window. Qt lets no exception pass through its event
// loop, so every event is dispatched under a catch that hands an escaping failure to the
// window's failure handler; the event loop then goes on.

#include <exception>
#include <functional>

#include <QApplication>

namespace lks {

using FailureHandler = std::function<void(const std::exception_ptr& failure)>;

class LauncherApplication : public QApplication {
    Q_OBJECT

public:
    LauncherApplication(int& argc, char** argv);

    bool notify(QObject* receiver, QEvent* event) override;
};

// The scale factor of a screen whose dots per inch over 96 give `raw`: the nearest quarter,
// as desktops offer scaling in steps of 25 %, and never below 1. A factor such as 1.042 (a
// 100 dpi screen) would resample every picture by 4 % and blur it. The application object
// applies it to every screen unless the user set QT_SCALE_FACTOR or QT_SCREEN_SCALE_FACTORS,
// which are kept as given.
qreal snapScaleFactor(qreal raw);

// Installs the handler for failures that escape a handler on the window thread. `owner`
// identifies the installer so that only it removes the handler again.
void setWindowFailureHandler(const void* owner, FailureHandler handler);
void clearWindowFailureHandler(const void* owner);

// Hands a failure to the installed handler; without one, writes the crash report only.
void handleWindowFailure(const std::exception_ptr& failure);

// Ctrl-C in the terminal that runs the launcher ends the process at once with status 0
// and writes no crash report.
void installInterruptHandler();

// Qt's own warnings go to standard error through the C++ stream, as every other line there
// does, so the log file holds them as well.
void sendQtMessagesToStandardError();

// Everything the window needs before the application object exists: high-DPI scaling, so
// the fixed 900 x 680 layout scales on dense screens instead of shrinking.
void prepareApplicationAttributes();

// Makes closing `window` end the event loop, and nothing else: no other window closing, also
// while `window` is hidden.
void quitWhenClosed(QWidget& window);

} // namespace lks
