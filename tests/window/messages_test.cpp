// What the window does with each launcher message, one per poll tick.

#include <fstream>

#include <QAbstractButton>
#include <QComboBox>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>

#include "config/localizer.h"
#include "gui/buttons.h"
#include "store/savedlogins.h"
#include "windowtestsupport.h"

namespace lks::testing {
namespace {

using MessageTest = WindowTest;

// Wraps a status text in the label's paragraph markup without escaping it, so "<b>" stays markup.
// For example, "one" becomes "<p style='line-height: 25px;'>one</p>".
QString statusMarkup(const std::string& text) {
    return QString::fromStdString("<p style='line-height: 25px;'>" + text + "</p>");
}

// An empty status still produces the wrapping paragraph, so the label's text is never a bare empty
// string.
TEST_F(MessageTest, StatusTextsAreShownAsMarkupAndTheEmptyTextClearsTheLabel) {
    openWindow();
    panel().HandleInput(statusMessage("Fetching <b>patch</b> manifest 100%"));
    EXPECT_EQ(panel().label->text(), statusMarkup("Fetching <b>patch</b> manifest 100%"));
    panel().HandleInput(statusMessage(""));
    EXPECT_EQ(panel().label->text(), statusMarkup(""));
}

// Percentages are truncated toward zero: 99.99 gives 99 and 37.5 gives 37. A -1, whether integer
// or double, hides the bar but keeps the last value. 150.0 shows the bar, but QProgressBar ignores
// values outside its 0 to 100 range, so the value stays at 45.
TEST_F(MessageTest, ProgressDropsTheFractionAndMinusOneHidesTheBar) {
    openWindow();
    struct Step {
        Value percentage;
        bool visible;
        int value;
    };
    // The steps run in order, and each row's expected value depends on the rows before it.
    const std::vector<Step> steps = {
        {std::int64_t{0}, true, 0},
        {99.99, true, 99},
        {-1.0, false, 99},
        {37.5, true, 37},
        {std::int64_t{-1}, false, 37},
        {std::int64_t{45}, true, 45},
        {150.0, true, 45},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(describe(Message::record({std::int64_t{LAUNCHER_PROGRESS}, step.percentage})));
        panel().HandleInput(Message::record({std::int64_t{LAUNCHER_PROGRESS}, step.percentage}));
        EXPECT_EQ(panel().progress->isVisible(), step.visible);
        EXPECT_EQ(panel().progress->value(), step.value);
    }
}

// LAUNCHER_ENABLE_CONTROLS does three things at once: it unlocks the name box, password box and go
// button; it hides the progress bar; and it empties the status.
TEST_F(MessageTest, ControlsPasswordVisibilityAndUnknownCodes) {
    openWindow();
    panel().SetLoginControlsEditable(false);
    panel().progress->show();
    panel().SetStatusLabel("Working");
    panel().HandleInput(Message::bare(LAUNCHER_ENABLE_CONTROLS));
    EXPECT_TRUE(panel().ubox->isEnabled());
    EXPECT_TRUE(panel().pbox->isEnabled());
    EXPECT_TRUE(panel().goButton->enabled);
    EXPECT_FALSE(panel().progress->isVisible());
    EXPECT_EQ(panel().label->text(), statusMarkup(""));

    panel().pbox->setText("cookie");
    panel().HandleInput(Message::bare(LAUNCHER_CLEAR_PASSWORD));
    EXPECT_EQ(panel().pbox->text(), "");

    panel().HandleInput(Message::bare(LAUNCHER_HIDE));
    EXPECT_FALSE(frame->isVisible());
    panel().HandleInput(Message::bare(LAUNCHER_SHOW));
    EXPECT_TRUE(frame->isVisible());

    panel().SetStatusLabel("kept");
    // Four inputs the window must ignore: a bare code with no handler, a record with an unknown
    // code, an empty record, and a record whose first element is not a number. None of them may
    // change the status, hide the window or post anything.
    for (const Message& ignored : {Message::bare(42), Message::record({std::int64_t{500}, "x"}),
                                   Message::record({}), Message::record({"not a code"})}) {
        panel().HandleInput(ignored);
    }
    EXPECT_EQ(panel().label->text(), statusMarkup("kept"));
    EXPECT_TRUE(frame->isVisible());
    EXPECT_TRUE(guiToLauncher.empty());
}

// The window is opened inside the loop, so each form of the exit message closes a freshly visible
// window.
TEST_F(MessageTest, ExitClosesTheWindowAsBareCodeAndAsOneElementRecord) {
    for (const Message& exit :
         {Message::bare(LAUNCHER_EXIT), Message::record({std::int64_t{LAUNCHER_EXIT}})}) {
        openWindow();
        panel().HandleInput(exit);
        EXPECT_FALSE(frame->isVisible()) << describe(exit);
    }
}

TEST_F(MessageTest, ErrorBoxThenUnlockAndCloseOnlyWhenFatal) {
    struct Case {
        Message message;
        bool closes;
    };
    const std::vector<Case> cases = {
        {errorMessage("ERR002: Non-OK (500) response received when authenticating."), false},
        {Message::record({std::int64_t{LAUNCHER_ERROR}, "refused", false}), false},
        {fatalErrorMessage(std::string(text::ERR_UnknownTraceback)), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(describe(c.message));
        openWindow();
        panel().SetLoginControlsEditable(false);
        panel().progress->show();
        QString title;
        QString shownText;
        QMessageBox::Icon icon = QMessageBox::NoIcon;
        // The callback runs while the modal box is open, so its values are copied out here and
        // checked after HandleInput returns.
        answerNextDialog([&](QWidget* dialog) {
            auto* box = qobject_cast<QMessageBox*>(dialog);
            title = box->windowTitle();
            shownText = box->text();
            icon = box->icon();
            EXPECT_EQ(box->standardButtons(), QMessageBox::Ok);
            EXPECT_EQ(box->parentWidget(), &panel());
            box->accept();
        });
        panel().HandleInput(c.message);
        EXPECT_EQ(title, "Yipes!");
        EXPECT_EQ(shownText.toStdString(), std::get<std::string>(c.message.elements()[1]));
        EXPECT_EQ(icon, QMessageBox::Critical);
        // Only the fatal case closes the window. Every case unlocks the controls, hides the
        // progress bar and empties the status after the box is accepted.
        EXPECT_EQ(frame->isVisible(), !c.closes);
        EXPECT_TRUE(panel().goButton->enabled);
        EXPECT_FALSE(panel().progress->isVisible());
        EXPECT_EQ(panel().label->text(), statusMarkup(""));
    }
}

// After the update notice the window always closes. The browser opens only for http and https
// addresses; a missing notes value (monostate) becomes an empty notes line.
TEST_F(MessageTest, UpdateNoticeThenBrowserThenClose) {
    struct Case {
        Value notes;
        std::string address;
        std::string shownNotes;
        bool opened;
    };
    const std::vector<Case> cases = {
        {"Faster patching.", "https://localhost/download", "Faster patching.", true},
        {std::monostate{}, "http://localhost/download", "", true},
        {"x", "file:///etc/passwd", "x", false},
        {"x", "javascript:alert(1)", "x", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        openWindow();
        openedAddresses.clear();
        QString title;
        QString shownText;
        // Starts as true, so the check below also fails if the dialog never appears.
        bool openedWhileShown = true;
        answerNextDialog([&](QWidget* dialog) {
            title = dialog->windowTitle();
            shownText = qobject_cast<QMessageBox*>(dialog)->text();
            EXPECT_EQ(qobject_cast<QMessageBox*>(dialog)->icon(), QMessageBox::Critical);
            // Records whether an address was opened before the box was accepted. The browser may
            // open only after OK.
            openedWhileShown = !openedAddresses.empty();
            qobject_cast<QMessageBox*>(dialog)->accept();
        });
        panel().HandleInput(
            Message::record({std::int64_t{LAUNCHER_VERSION_UPDATE}, "1.6.0", c.notes, c.address}));
        EXPECT_EQ(title, "Launcher Update!");
        // With empty notes, the expected text for case two reads "New Version 1.6.0:\n\n\nClick
        // 'OK'...".
        EXPECT_EQ(shownText.toStdString(),
                  "Hey, your Larkspire Launcher needs an update!\n\nNew Version 1.6.0:\n" +
                      c.shownNotes +
                      "\n\nClick 'OK' below and we'll send you off to get the new version!");
        EXPECT_FALSE(openedWhileShown);
        if (c.opened) {
            ASSERT_EQ(openedAddresses.size(), 1U);
            EXPECT_EQ(openedAddresses[0].toString().toStdString(), c.address);
        } else {
            EXPECT_TRUE(openedAddresses.empty());
        }
        EXPECT_FALSE(frame->isVisible());
    }
}

TEST_F(MessageTest, ServerTextsAreShownAsPlainTextSoTheirLinksNeverOpen) {
    // As rich text a link in a message box opens with any scheme, past the window's opener.
    const std::string link = "<a href=\"file:///etc/passwd\">details</a>";
    const std::vector<Message> messages = {
        errorMessage("Refused: " + link),
        Message::record({std::int64_t{LAUNCHER_VERSION_UPDATE}, "1.6.0", "Notes " + link,
                         "https://localhost/download"}),
    };
    for (const Message& message : messages) {
        SCOPED_TRACE(describe(message));
        openWindow();
        // Starts as RichText, so a dialog that never appears fails the PlainText check.
        Qt::TextFormat format = Qt::RichText;
        QString shown;
        answerNextDialog([&](QWidget* dialog) {
            auto* box = qobject_cast<QMessageBox*>(dialog);
            auto* label = box->findChild<QLabel*>("qt_msgbox_label");
            ASSERT_NE(label, nullptr);
            format = label->textFormat();
            shown = label->text();
            box->accept();
        });
        panel().HandleInput(message);
        EXPECT_EQ(format, Qt::PlainText);
        // The link markup must appear in the label verbatim, neither stripped nor escaped.
        EXPECT_NE(shown.toStdString().find(link), std::string::npos);
    }
}

// Typed text is posted unchanged, including its surrounding spaces, and an empty text is posted as
// an empty string; in both cases the controls stay locked. Cancel posts Message::none() and
// unlocks the controls.
TEST_F(MessageTest, TwoStepDialogPostsTheTypedTextOrNone) {
    struct Case {
        const char* typed; // nullptr: cancel
        Message posted;
        bool unlocked;
    };
    const std::vector<Case> cases = {
        {" 123456 ", Message(Value(std::string(" 123456 "))), false},
        {"", Message(Value(std::string())), false},
        {nullptr, Message::none(), true},
    };
    for (const Case& c : cases) {
        openWindow();
        panel().SetLoginControlsEditable(false);
        answerNextDialog([&](QWidget* dialog) {
            auto* input = qobject_cast<QInputDialog*>(dialog);
            ASSERT_NE(input, nullptr);
            EXPECT_EQ(input->windowTitle(), "Two-Step Login");
            EXPECT_EQ(input->labelText(), "Enter the code from your app");
            EXPECT_EQ(input->whatsThis().toStdString(), text::GUI_TFAWhatsThis);
            // Resized to 360 x 130; the dialog's own layout may still trim the height.
            EXPECT_EQ(input->width(), 360);
            if (c.typed == nullptr) {
                input->reject();
            } else {
                input->setTextValue(c.typed);
                input->accept();
            }
        });
        panel().HandleInput(
            Message::record({std::int64_t{LAUNCHER_REQUEST_TFA}, "Enter the code from your app"}));
        // Exactly one message is posted in every case, including cancel.
        ASSERT_EQ(guiToLauncher.size(), 1U);
        EXPECT_EQ(*guiToLauncher.tryTake(), c.posted);
        EXPECT_EQ(panel().goButton->enabled, c.unlocked);
        EXPECT_EQ(panel().pbox->isEnabled(), c.unlocked);
    }
}

// Yes posts true and keeps the window open. No posts nothing and closes the window.
TEST_F(MessageTest, RetryQuestionYesPostsTrueAnythingElseCloses) {
    for (const bool yes : {true, false}) {
        openWindow();
        QString title;
        QString question;
        answerNextDialog([&](QWidget* dialog) {
            auto* box = qobject_cast<QMessageBox*>(dialog);
            title = box->windowTitle();
            question = box->text();
            EXPECT_EQ(box->icon(), QMessageBox::Question);
            EXPECT_EQ(static_cast<QAbstractButton*>(box->defaultButton()),
                      box->button(QMessageBox::Yes));
            box->button(yes ? QMessageBox::Yes : QMessageBox::No)->click();
        });
        // The crash code, -11 here, is written into the question text unchanged.
        panel().HandleInput(
            Message::record({std::int64_t{LAUNCHER_PLAY_RETRY}, std::int64_t{-11}}));
        EXPECT_EQ(title, "Gadzooks!");
        EXPECT_EQ(question.toStdString(),
                  "Looks like Larkspire crashed (error code -11). Make sure to check your log file "
                  "and report it for fixing! Would you like to try logging in again?");
        if (yes) {
            EXPECT_EQ(*guiToLauncher.tryTake(), Message(Value(true)));
            EXPECT_TRUE(frame->isVisible());
        } else {
            EXPECT_TRUE(guiToLauncher.empty());
            EXPECT_FALSE(frame->isVisible());
        }
    }
}

// finch is already saved, so the count stays at 2: the message selects the existing entry rather
// than adding a duplicate.
TEST_F(MessageTest, SavedUserIsShownWithItsCookie) {
    installTestSettings();
    save_login("wren", "wren-cookie");
    save_login("finch", "finch-cookie");
    select_login("wren");
    openWindow();
    panel().HandleInput(
        Message::record({std::int64_t{LAUNCHER_SAVE_USER}, "finch", "finch-cookie"}));
    // Waits for the cookie look-up that fills the password box after the selection changes.
    ASSERT_TRUE(storeSettled());
    EXPECT_EQ(panel().ubox->count(), 2);
    EXPECT_EQ(panel().ubox->currentText(), "finch");
    EXPECT_EQ(panel().pbox->text(), "finch-cookie");
}

// Each PollInput call takes and handles exactly one message, in the order the messages were
// posted.
TEST_F(MessageTest, OneMessagePerTickInOrder) {
    openWindow();
    launcherToGui.post(statusMessage("one"));
    launcherToGui.post(statusMessage("two"));
    launcherToGui.post(statusMessage("three"));
    panel().PollInput();
    EXPECT_EQ(panel().label->text(), statusMarkup("one"));
    EXPECT_EQ(launcherToGui.size(), 2U);
    panel().PollInput();
    EXPECT_EQ(panel().label->text(), statusMarkup("two"));
    panel().PollInput();
    panel().PollInput(); // empty channel: nothing happens
    EXPECT_EQ(panel().label->text(), statusMarkup("three"));
}

// The window's own poll drains messages that were queued before it existed. The extra run after
// the channel empties gives the last message time to be handled before the checks.
TEST_F(MessageTest, MessagesPostedBeforeTheWindowExistsAreAllHandledByThePoll) {
    launcherToGui.post(statusMessage(""));
    launcherToGui.post(progressMessage(20));
    launcherToGui.post(statusMessage("Please enter your username and password."));
    openWindow();
    EXPECT_TRUE(runEventLoopUntil([&] { return launcherToGui.empty(); }));
    runEventLoopFor(150);
    EXPECT_EQ(panel().label->text(), statusMarkup("Please enter your username and password."));
    EXPECT_EQ(panel().progress->value(), 20);
}

// While the error box is open, later poll ticks must not take the next message: waitingWhileOpen
// starts at 0, and after 350 ms with the box open it must read 1, meaning "second" is still
// queued.
TEST_F(MessageTest, NextMessageWaitsWhileTheErrorBoxIsOpen) {
    openWindow();
    launcherToGui.post(errorMessage("first"));
    launcherToGui.post(statusMessage("second"));
    std::size_t waitingWhileOpen = 0;
    answerNextDialog([&](QWidget* dialog) {
        runEventLoopFor(350); // several poll ticks pass while the box is open
        waitingWhileOpen = launcherToGui.size();
        qobject_cast<QDialog*>(dialog)->accept();
    });
    ASSERT_TRUE(runEventLoopUntil([&] { return waitingWhileOpen != 0; }));
    EXPECT_EQ(waitingWhileOpen, 1U);
    runEventLoopFor(10);
    // After the box closes, unlocking empties the status, and "second" has not yet been handled.
    EXPECT_EQ(panel().label->text(), statusMarkup("")) << "unlocking empties the status";
    EXPECT_TRUE(runEventLoopUntil([&] { return launcherToGui.empty(); }));
    runEventLoopFor(10);
    EXPECT_EQ(panel().label->text(), statusMarkup("second"));
}

TEST_F(MessageTest, FailureInAHandlerWritesCrashReportAndClosesAfterTheFatalError) {
    // The current directory is switched to the game directory so that crash.txt is written there.
    // It is restored before any assertion can end the test.
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(game.path());
    openWindow();
    // A status whose text is not a text: handling it fails inside the poll's handler.
    launcherToGui.post(Message::record({std::int64_t{LAUNCHER_STATUS}, std::int64_t{42}}));
    QString shownError;
    // Accepts the fatal-error box and captures its text for the check below.
    acceptNextDialog(nullptr, &shownError);
    const bool closed = runEventLoopUntil([&] { return !frame->isVisible(); });
    std::filesystem::current_path(previous);
    EXPECT_TRUE(closed);
    EXPECT_EQ(shownError.toStdString(), text::ERR_UnknownTraceback);
    std::ifstream report(game / "crash.txt");
    std::string firstLine;
    ASSERT_TRUE(std::getline(report, firstLine));
    // The report's first line gives the exception's type name, then its message.
    EXPECT_EQ(firstLine, "invalid_argument: element 1 of a message is not a text");
}

} // namespace
} // namespace lks::testing
