/*
 * Creates one Qt application for the whole test program and gives the window tests their fixture
 * and helpers. A global gtest environment builds the LauncherApplication before any test runs, on
 * the offscreen platform unless another one is named. WindowTest swaps in a browser opener that
 * only records addresses, installs per-test settings and builds a LauncherFrame on its two message
 * channels. Modal dialogs are answered by timers that poll for the active modal widget from inside
 * the dialog's own loop, so a test arms an answer before the action that opens the dialog. The
 * wait helpers turn the event loop in 10 ms slices.
 */
#include "windowtestsupport.h"

#include <cstdlib>

#include <QAbstractButton>
#include <QDialog>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QInputDialog>
#include <QMessageBox>
#include <QTimer>
#include <QWindow>

#include "gui/application.h"
#include "store/savedlogins.h"
#include "support/local_settings.h"
#include "support/test_https_server.h"

namespace lks::testing {
namespace {

class QtEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        // An explicit platform, such as the xcb the screenshot test needs, is left alone.
        if (std::getenv("QT_QPA_PLATFORM") == nullptr) {
            setenv("QT_QPA_PLATFORM", "offscreen", 1);
        }
        prepareApplicationAttributes();
        // These are static because QApplication keeps references to argc and argv for as long as
        // it lives.
        static int argc = 1;
        static char name[] = "window_tests";
        static char* argv[] = {name, nullptr};
        application = std::make_unique<LauncherApplication>(argc, argv);
        // A closed window must not end event loops that later tests run.
        QApplication::setQuitOnLastWindowClosed(false);
    }
    // The application outlives every test and is destroyed only after the last one.
    void TearDown() override { application.reset(); }

private:
    std::unique_ptr<LauncherApplication> application;
};

// Registering during static initialisation puts the environment in place before any test. gtest
// takes ownership of it.
[[maybe_unused]] const auto* const environment =
    ::testing::AddGlobalTestEnvironment(new QtEnvironment);

// A message box reports its text, while an input dialog reports its label. Any other dialog gives
// an empty string.
QString dialogText(QWidget* dialog) {
    if (auto* box = qobject_cast<QMessageBox*>(dialog)) {
        return box->text();
    }
    if (auto* input = qobject_cast<QInputDialog*>(dialog)) {
        return input->labelText();
    }
    return {};
}

void record(QWidget* dialog, QString* title, QString* text) {
    if (title != nullptr) {
        *title = dialog->windowTitle();
    }
    if (text != nullptr) {
        *text = dialogText(dialog);
    }
}

} // namespace

// The QPointer turns null once the timer has deleted itself, so a caller can tell whether the
// answer has already been given.
QPointer<QTimer> answerNextDialog(std::function<void(QWidget* dialog)> answer) {
    auto* poller = new QTimer;
    poller->setInterval(10);
    QObject::connect(poller, &QTimer::timeout, [poller, answer] {
        QWidget* dialog = QApplication::activeModalWidget();
        if (dialog == nullptr || !dialog->isVisible()) {
            return;
        }
        poller->stop();
        poller->deleteLater();
        answer(dialog);
    });
    poller->start();
    return poller;
}

void acceptNextDialog(QString* title, QString* text) {
    answerNextDialog([title, text](QWidget* dialog) {
        record(dialog, title, text);
        // The modal widget is cast to QDialog, so these helpers serve only dialogs.
        qobject_cast<QDialog*>(dialog)->accept();
    });
}

void rejectNextDialog(QString* title, QString* text) {
    answerNextDialog([title, text](QWidget* dialog) {
        record(dialog, title, text);
        qobject_cast<QDialog*>(dialog)->reject();
    });
}

void pressInNextMessageBox(int standardButton, QString* title, QString* text) {
    answerNextDialog([=](QWidget* dialog) {
        record(dialog, title, text);
        auto* box = qobject_cast<QMessageBox*>(dialog);
        // The int is cast back to a standard button, and the box's own button for it is clicked,
        // as a player would.
        box->button(static_cast<QMessageBox::StandardButton>(standardButton))->click();
    });
}

void runEventLoopFor(int milliseconds) {
    QEventLoop loop;
    // The loop is the timer's context, and exec runs other timers too, so the dialog and menu
    // pollers fire while the loop waits.
    QTimer::singleShot(milliseconds, &loop, &QEventLoop::quit);
    loop.exec();
}

bool runEventLoopUntil(const std::function<bool()>& done, int milliseconds) {
    QElapsedTimer clock;
    clock.start();
    // Checks between 10 ms slices: the default of 5000 ms allows about 500 of them. done() is
    // asked once more at the end, so a condition that turned true in the last slice still counts.
    while (!done() && clock.elapsed() < milliseconds) {
        runEventLoopFor(10);
    }
    return done();
}

std::filesystem::path sourceDirectory() {
    const char* dir = std::getenv("LKS_SOURCE_DIR");
    return dir != nullptr ? std::filesystem::path(dir) : std::filesystem::current_path();
}

WindowTest::WindowTest() {
    // Every address the window asks to open is collected rather than opened. The previous opener
    // is kept so the destructor can put it back.
    previousOpener = setBrowserOpener([this](const QUrl& url) { openedAddresses.push_back(url); });
}

WindowTest::~WindowTest() {
    // The window goes first, so anything it opens while closing still lands in this fixture's
    // list.
    frame.reset();
    setBrowserOpener(previousOpener);
}

void WindowTest::installTestSettings() {
    LocalSettingsInputs inputs;
    // The port is picked once for each fixture, so reopening the window keeps the same address for
    // every role.
    if (!downPort) {
        downPort = unusedLoopbackPort();
    }
    inputs.everyRolePort = *downPort;
    inputs.sitePort = newsPort;
    inputs.gameDirectory = game.path();
    // Without a resourcesBase of its own, the test uses the committed artwork in the source tree.
    inputs.resourcesBase = resourcesBase.value_or(sourceDirectory().string());
    installLocalSettings(inputs);
    resetSavedLoginsState();
}

LauncherFrame& WindowTest::openWindow(bool waitForTheStore) {
    // The old window is destroyed before the settings are reinstalled, so only one window ever
    // uses the channels.
    frame.reset();
    installTestSettings();
    frame = std::make_unique<LauncherFrame>("Larkspire Launcher", launcherToGui, guiToLauncher);
    if (waitForTheStore) {
        EXPECT_TRUE(storeSettled());
    }
    return *frame;
}

bool WindowTest::storeSettled() {
    // storeCallsPending counts the panel's store calls that are still unanswered. The wait gives
    // them up to 30 s.
    return runEventLoopUntil([&] { return frame->panel->storeCallsPending == 0; }, 30000);
}

bool WindowTest::windowExposed() {
    // windowHandle stays null until a native window exists, and exposure follows later, once the
    // server maps the window.
    return runEventLoopUntil(
        [&] { return frame->windowHandle() != nullptr && frame->windowHandle()->isExposed(); });
}

} // namespace lks::testing
