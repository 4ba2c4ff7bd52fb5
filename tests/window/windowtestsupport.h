#pragma once
// A Qt application for the window tests, a fixture that builds the real launcher window with
// settings of its own, and a way to answer the modal dialogs the window opens.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QEvent>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QUrl>
#include <gtest/gtest.h>

#include "gui/browser.h"
#include "gui/frame.h"
#include "launcher/channel.h"
#include "support/temp_dir.h"

class QWidget;

namespace lks::testing {

// Counts the paint events of the widgets it is installed on: proof that the window kept
// drawing while it waited.
class PaintCounter : public QObject {
public:
    using QObject::QObject;
    int paints = 0;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        paints += event->type() == QEvent::Paint;
        return QObject::eventFilter(watched, event);
    }
};

// Calls `answer` with the next modal dialog as soon as it is open (polling every 10 ms).
// Deleting the returned watcher withdraws the answer; it deletes itself once it answered.
QPointer<QTimer> answerNextDialog(std::function<void(QWidget* dialog)> answer);
// Accepts or rejects the next modal dialog and returns its window title and text (a message
// box's text or an input dialog's label) through the pointers, when given.
void acceptNextDialog(QString* title = nullptr, QString* text = nullptr);
void rejectNextDialog(QString* title = nullptr, QString* text = nullptr);
// Clicks the given standard button of the next message box.
void pressInNextMessageBox(int standardButton, QString* title = nullptr, QString* text = nullptr);

// Runs the event loop for about `milliseconds`, timers included.
void runEventLoopFor(int milliseconds);
// Runs the event loop until `done` holds or `milliseconds` pass; returns done().
bool runEventLoopUntil(const std::function<bool()>& done, int milliseconds = 5000);

// The source tree, where the committed artwork lives.
std::filesystem::path sourceDirectory();

class WindowTest : public ::testing::Test {
protected:
    WindowTest();
    ~WindowTest() override;

    // Installs this test's settings: the game directory (and with it the saved-account file)
    // in a temporary place, the committed artwork, and a news host that is down unless
    // newsPort is set first.
    void installTestSettings();
    // Builds the window with those settings and, unless told otherwise, waits until the
    // saved accounts are in the user box (the store is called off the window thread).
    LauncherFrame& openWindow(bool waitForTheStore = true);
    // Waits until every store call the panel made is answered; false after a long while.
    bool storeSettled();
    // Waits until a real window server shows the window, which it maps some time after the
    // window asks; false after a while.
    bool windowExposed();
    LauncherPanel& panel() { return *frame->panel; }

    // Every address the window asked the browser to open.
    std::vector<QUrl> openedAddresses;

    TemporaryDirectory game{"lks-window-"};
    std::optional<int> newsPort;
    std::optional<std::string> resourcesBase;
    MessageChannel launcherToGui;
    MessageChannel guiToLauncher;
    std::unique_ptr<LauncherFrame> frame;

private:
    BrowserOpener previousOpener;
    std::optional<int> downPort;
};

} // namespace lks::testing
