// The saved accounts in the login panel: filling the user box, picking an account, forgetting
// one by unticking "Remember Me".

#include <cstdlib>
#include <fstream>
#include <iterator>

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QTest>
#include <QTimer>

#include "gui/application.h"
#include "platform/console.h"
#include "store/savedlogins.h"
#include "support/helper_process.h"
#include "windowtestsupport.h"

namespace lks::testing {
namespace {

// The store file is .users under the game directory; the tests read it raw to see whether opening
// a window writes it.
class SavedAccountsTest : public WindowTest {
protected:
    std::filesystem::path storeFile() const { return game / ".users"; }

    std::string storeBytes() const {
        // If the file is missing, the stream fails and both iterators are at the end, so the
        // result is an empty string.
        std::ifstream in(storeFile(), std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    // Three saved accounts; the second is the last selection.
    void seedThreeAccounts() {
        // Settings are installed before saving, so the three logins go to the test's store;
        // sparrow-b is at index 1.
        installTestSettings();
        save_login("sparrow-a", "cookie-a");
        save_login("sparrow-b", "cookie-b");
        save_login("sparrow-c", "cookie-c");
        select_login("sparrow-b");
    }
};

TEST_F(SavedAccountsTest, NoSavedAccountsLeaveTheBoxesEmptyAndWriteNothing) {
    openWindow();
    EXPECT_EQ(panel().ubox->count(), 0);
    EXPECT_EQ(panel().ubox->currentText(), "");
    EXPECT_EQ(panel().pbox->text(), "");
    EXPECT_EQ(panel().rememberMe->checkState(), Qt::Unchecked);
    // With nothing saved, opening the window must not even create the store file.
    EXPECT_FALSE(std::filesystem::exists(storeFile()));
}

TEST_F(SavedAccountsTest, StartsOnTheSelectionWithoutWritingAndPickingRecordsTheNewOne) {
    seedThreeAccounts();
    const std::string before = storeBytes();
    openWindow();
    EXPECT_EQ(panel().ubox->count(), 3);
    EXPECT_EQ(panel().ubox->currentText(), "sparrow-b");
    EXPECT_EQ(panel().pbox->text(), "cookie-b");
    EXPECT_EQ(panel().rememberMe->checkState(), Qt::Checked);
    // A byte comparison with the file as seeded shows that opening reads the store without
    // rewriting it.
    EXPECT_EQ(storeBytes(), before) << "the store is not written at start-up";

    // Index 2 is sparrow-c. storeSettled waits for the store calls, after which its cookie is
    // shown and index 2 is recorded as the selection.
    panel().ubox->setCurrentIndex(2);
    ASSERT_TRUE(storeSettled());
    EXPECT_EQ(panel().pbox->text(), "cookie-c");
    EXPECT_EQ(get_saved_logins().selected, 2);
}

TEST_F(SavedAccountsTest, ANameTypedBeforeTheListArrivesStays) {
    seedThreeAccounts();
    // Text typed here comes before the list is read, and the list must not overwrite it.
    openWindow(false); // the window is up before the saved accounts are read
    QTest::keyClicks(panel().ubox->lineEdit(), "newcomer");
    QTest::keyClicks(panel().pbox, "typed password");
    ASSERT_TRUE(storeSettled());
    EXPECT_EQ(panel().ubox->count(), 3);
    EXPECT_EQ(panel().ubox->currentText(), "newcomer");
    EXPECT_EQ(panel().pbox->text(), "typed password");
}

TEST_F(SavedAccountsTest, TypedNameWithoutCookieIsReportedAndKeepsOnlyATypedPassword) {
    seedThreeAccounts();
    openWindow();
    ScopedLineCapture lines;
    panel().ubox->lineEdit()->setText("stranger");
    // Return on a name with no saved cookie triggers a look-up; the failure is reported as a
    // captured line.
    QTest::keyClick(panel().ubox->lineEdit(), Qt::Key_Return);
    ASSERT_TRUE(storeSettled());
    // The cookie of sparrow-b, filled in by a look-up, does not stay beside another name.
    EXPECT_EQ(panel().pbox->text().toStdString(), "");
    const auto captured = lines.lines();
    EXPECT_NE(std::find(captured.begin(), captured.end(), "Failed to find cookie for stranger."),
              captured.end());

    // A password the player typed stays.
    panel().SetLoginControlsEditable(true);
    QTest::keyClicks(panel().pbox, "typed password");
    panel().ubox->lineEdit()->setText("another stranger");
    QTest::keyClick(panel().ubox->lineEdit(), Qt::Key_Return);
    ASSERT_TRUE(storeSettled());
    // A password the player typed is kept through a failed look-up, unlike a cookie filled in
    // earlier.
    EXPECT_EQ(panel().pbox->text().toStdString(), "typed password");
}

TEST_F(SavedAccountsTest, UntickingAsksAndYesForgetsTheAccount) {
    seedThreeAccounts();
    openWindow();
    QString title;
    QString question;
    // The helper answers Yes in the next message box and records its title and question, so the
    // wording can be checked after the dialog closes.
    pressInNextMessageBox(QMessageBox::Yes, &title, &question);
    panel().rememberMe->setCheckState(Qt::Unchecked);
    ASSERT_TRUE(storeSettled());
    EXPECT_EQ(title, "Saved Accounts");
    EXPECT_EQ(question, "Would you like to forget the saved credentials for sparrow-b?");
    // The remaining names keep their order, and the cookie is gone from the store as well as from
    // the list.
    EXPECT_EQ(get_saved_logins().names(), (std::vector<std::string>{"sparrow-a", "sparrow-c"}));
    EXPECT_EQ(get_cookie_for_login("sparrow-b"), std::nullopt);
    // Another account became current and brought its cookie and the tick back.
    EXPECT_EQ(panel().ubox->count(), 2);
    EXPECT_FALSE(panel().pbox->text().isEmpty());
    EXPECT_EQ(panel().rememberMe->checkState(), Qt::Checked);
}

TEST_F(SavedAccountsTest, ForgettingATypedNameFillsInTheNextAccount) {
    seedThreeAccounts();
    openWindow();
    panel().ubox->lineEdit()->selectAll();
    QTest::keyClicks(panel().ubox->lineEdit(), "sparrow-b");
    // isModified confirms the name reached the box as typed input, not through selecting an entry.
    ASSERT_TRUE(panel().ubox->lineEdit()->isModified());
    QString question;
    pressInNextMessageBox(QMessageBox::Yes, nullptr, &question);
    panel().rememberMe->setCheckState(Qt::Unchecked);
    ASSERT_TRUE(storeSettled());
    EXPECT_EQ(question, "Would you like to forget the saved credentials for sparrow-b?");
    EXPECT_EQ(get_saved_logins().names(), (std::vector<std::string>{"sparrow-a", "sparrow-c"}));
    // The selection stays at its position, which now holds the next account.
    EXPECT_EQ(panel().ubox->currentText().toStdString(), "sparrow-c");
    EXPECT_EQ(panel().pbox->text().toStdString(), "cookie-c");
    EXPECT_EQ(panel().rememberMe->checkState(), Qt::Checked);
}

TEST_F(SavedAccountsTest, UntickingAndAnsweringNoTicksTheBoxAgain) {
    seedThreeAccounts();
    openWindow();
    pressInNextMessageBox(QMessageBox::No);
    panel().rememberMe->setCheckState(Qt::Unchecked);
    ASSERT_TRUE(storeSettled());
    // No puts the tick back and removes nothing, and the shown cookie is unchanged.
    EXPECT_EQ(panel().rememberMe->checkState(), Qt::Checked);
    EXPECT_EQ(get_saved_logins().names().size(), 3U);
    EXPECT_EQ(panel().pbox->text(), "cookie-b");
}

TEST_F(SavedAccountsTest, ForgettingTheLastAccountEmptiesEverything) {
    installTestSettings();
    // One login is saved and no select_login is called; after it is forgotten, the list, the
    // password box and the tick are all left empty.
    save_login("solo-lark", "solo-cookie");
    openWindow();
    pressInNextMessageBox(QMessageBox::Yes);
    panel().rememberMe->setCheckState(Qt::Unchecked);
    ASSERT_TRUE(storeSettled());
    EXPECT_EQ(panel().ubox->count(), 0);
    EXPECT_EQ(panel().pbox->text(), "");
    EXPECT_EQ(panel().rememberMe->checkState(), Qt::Unchecked);
}

TEST_F(SavedAccountsTest, UntickingForANameThatIsNotSavedAsksNothing) {
    seedThreeAccounts();
    openWindow();
    panel().ubox->setEditText("not-saved");
    bool asked = false;
    // The watcher would record and reject any dialog. The test expects none, so it stays
    // unanswered.
    const QPointer<QTimer> watcher = answerNextDialog([&](QWidget* dialog) {
        asked = true;
        qobject_cast<QDialog*>(dialog)->reject();
    });
    panel().rememberMe->setCheckState(Qt::Unchecked);
    ASSERT_TRUE(storeSettled());
    runEventLoopFor(50);
    EXPECT_FALSE(asked);
    EXPECT_EQ(panel().rememberMe->checkState(), Qt::Unchecked);
    // This stops the watcher if it never fired; QPointer gives null if it is already gone, and
    // deleting null does nothing.
    delete watcher.data();
}

TEST_F(SavedAccountsTest, AForgetQuestionAnsweredWhileTheGameRunsNeverEndsTheLauncher) {
    installTestSettings();
    save_login("wren", "cookie-w");
    openWindow();
    ASSERT_EQ(panel().rememberMe->checkState(), Qt::Checked);
    // As the launcher runs: Qt's default rule, then the launcher's own.
    QApplication::setQuitOnLastWindowClosed(true);
    quitWhenClosed(*frame);
    struct Restore {
        ~Restore() { QApplication::setQuitOnLastWindowClosed(false); }
    } restore;

    // The timers are children of scope, so none outlives the test.
    QObject scope; // ends every timer below with the test
    bool hiddenWhileAsked = false;
    bool shownAgain = false;
    QPointer<QTimer> answer = answerNextDialog([&](QWidget* dialog) {
        // The launcher hides the window for the game while the question is still open.
        launcherToGui.post(Message::bare(LAUNCHER_HIDE));
        hiddenWhileAsked = runEventLoopUntil([&] { return !frame->isVisible(); });
        qobject_cast<QMessageBox*>(dialog)->button(QMessageBox::Yes)->click();
        // The game ends: the launcher shows the window again; then the player closes it.
        launcherToGui.post(Message::bare(LAUNCHER_SHOW));
        // The poller checks every 20 ms until the window is visible again, then posts the exit as
        // a player closing it would.
        auto* poller = new QTimer(&scope);
        QObject::connect(poller, &QTimer::timeout, [&, poller] {
            if (frame->isVisible()) {
                poller->stop();
                shownAgain = true;
                launcherToGui.post(Message::bare(LAUNCHER_EXIT));
            }
        });
        poller->start(20);
    });
    // Unticking is deferred until exec is running, so the dialog opens inside this event loop.
    QTimer::singleShot(0, &scope, [&] { panel().rememberMe->setCheckState(Qt::Unchecked); });
    // The 20 s guard exits with status 2, so a status of 0 shows the loop ended some other way
    // than the guard.
    QTimer::singleShot(20000, &scope, [] { QCoreApplication::exit(2); });
    const int status = QApplication::exec();
    delete answer;

    EXPECT_TRUE(hiddenWhileAsked);
    EXPECT_TRUE(shownAgain) << "the launcher ended while the game ran";
    EXPECT_EQ(status, 0);
    EXPECT_FALSE(frame->isVisible());
    ASSERT_TRUE(storeSettled());
    // The forget answered while the window was hidden still took effect in the store.
    EXPECT_FALSE(get_saved_logins().contains("wren"));
}

// Leaves the keyring locked if it fails, so it runs with a keyring of its own (CMakeLists.txt).
TEST_F(SavedAccountsTest, ALockedKeyringUnlockedLateFillsInTheCookieWhileTheWindowPaints) {
    // The test runs only where LKS_TEST_KEYRING is set.
    if (std::getenv("LKS_TEST_KEYRING") == nullptr) {
        GTEST_SKIP() << "needs a keyring";
    }
    installTestSettings();
    ASSERT_TRUE(save_login("wren", "cookie-w"));
    ASSERT_TRUE(usingCredentialStore());
    // Locks the login collection through the session bus's secrets service; a status of 0 means
    // dbus-send succeeded.
    ASSERT_EQ(std::system("dbus-send --session --print-reply --dest=org.freedesktop.secrets "
                          "/org/freedesktop/secrets org.freedesktop.Secret.Service.Lock "
                          "array:objpath:/org/freedesktop/secrets/collection/login >/dev/null"),
              0);
    // The keyring's password prompt, answered by the stand-in prompter after 4 s, as a player
    // typing the keyring password would.
    const HelperProcess player({LKS_STANDIN_PROMPTER, "lks-test-password", "4000"});

    openWindow(false);
    PaintCounter counter;
    panel().installEventFilter(&counter);
    // Asking for an update every 50 ms keeps paints coming, so counting them shows the event loop
    // is not blocked by the locked keyring.
    QTimer repaint;
    QObject::connect(&repaint, &QTimer::timeout, [&] { panel().update(); });
    repaint.start(50);
    // The window is up and paints while the keyring waits for the player's password.
    EXPECT_TRUE(frame->isVisible());
    EXPECT_TRUE(runEventLoopUntil([&] { return counter.paints >= 5; }, 2000));
    // Pending store calls and an empty password box, both after the paints, show the cookie has
    // not yet come.
    EXPECT_GT(panel().storeCallsPending, 0) << "the cookie came before the player answered";
    EXPECT_EQ(panel().pbox->text(), "");
    // After the prompt is answered, the store calls finish and the cookie, the name and the tick
    // are filled in.
    ASSERT_TRUE(storeSettled());
    EXPECT_EQ(panel().ubox->currentText(), "wren");
    EXPECT_EQ(panel().pbox->text(), "cookie-w");
    EXPECT_EQ(panel().rememberMe->checkState(), Qt::Checked);
}

} // namespace
} // namespace lks::testing
