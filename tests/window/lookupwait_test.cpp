// Go and Enter against the cookie look-up, which runs off the window thread: the credentials
// posted are the name shown with that name's own cookie, never another account's, however
// slow the store answers; and every look-up reports its own answer.

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QTest>

#include "config/messagetypes.h"
#include "config/settings.h"
#include "gui/buttons.h"
#include "platform/console.h"
#include "platform/credentials.h"
#include "store/savedlogins.h"
#include "support/helper_process.h"
#include "windowtestsupport.h"

namespace lks::testing {
namespace {

// Messages and texts in a readable form for the failure messages.
std::string credentials(const std::string& user, const std::string& password, bool remember) {
    return describe(Message::record({user, password, remember}));
}

bool withKeyring() {
    return std::getenv("LKS_TEST_KEYRING") != nullptr;
}

void lockKeyring() {
    ASSERT_EQ(std::system("dbus-send --session --print-reply --dest=org.freedesktop.secrets "
                          "/org/freedesktop/secrets org.freedesktop.Secret.Service.Lock "
                          "array:objpath:/org/freedesktop/secrets/collection/login >/dev/null"),
              0);
}

class LookupWaitTest : public WindowTest {
protected:
    ~LookupWaitTest() override { installTimeouts(Timeouts{}); }

    // Two saved accounts with their cookies; the first is the last selection and so is shown.
    void seedTwoAccounts() {
        installTestSettings();
        ASSERT_TRUE(save_login("sparrow-a", "cookie-a"));
        ASSERT_TRUE(save_login("sparrow-b", "cookie-b"));
        select_login("sparrow-a");
        openWindow();
        ASSERT_EQ(panel().ubox->currentText().toStdString(), "sparrow-a");
        ASSERT_EQ(panel().pbox->text().toStdString(), "cookie-a");
    }

    // The player types a name over the one shown and presses Enter in the user box.
    void typeNameAndPressEnter(const QString& name) {
        panel().ubox->lineEdit()->setText(name);
        QTest::keyClick(panel().ubox->lineEdit(), Qt::Key_Return);
    }

    void clickGo() { QTest::mouseClick(panel().goButton, Qt::LeftButton, {}, QPoint(20, 20)); }

    // The credentials the window posted, waiting for them while the window runs.
    std::string posted() {
        if (!runEventLoopUntil([&] { return !guiToLauncher.empty(); }, 60000)) {
            return "nothing posted";
        }
        return describe(*guiToLauncher.tryTake());
    }

    // Unlocks the login controls as the launcher does after a failed login.
    void readyForAnotherTry() { panel().SetLoginControlsEditable(true); }
};

// The keyring is locked while the second name is looked up; the player unlocks it late.
TEST_F(LookupWaitTest, GoWaitsForTheCookieOfTheNameShownBehindALockedKeyring) {
    if (!withKeyring()) {
        GTEST_SKIP() << "needs a keyring";
    }
    seedTwoAccounts();
    lockKeyring();
    const HelperProcess player({LKS_STANDIN_PROMPTER, "lks-test-password", "2500"});
    PaintCounter counter;
    panel().installEventFilter(&counter);
    QTimer repaint;
    QObject::connect(&repaint, &QTimer::timeout, [&] { panel().update(); });
    repaint.start(50);

    typeNameAndPressEnter("sparrow-b");
    // Nothing goes out before the store has answered for sparrow-b; the window paints.
    EXPECT_TRUE(runEventLoopUntil([&] { return counter.paints >= 5; }, 2000));
    EXPECT_TRUE(guiToLauncher.empty()) << "posted before the look-up of the name shown";
    EXPECT_EQ(posted(), credentials("sparrow-b", "cookie-b", true));
    EXPECT_TRUE(guiToLauncher.empty());

    // A typed name without a cookie, sent with the go button: the cookie of sparrow-b, put
    // there by a look-up, does not go out as its password.
    readyForAnotherTry();
    panel().ubox->lineEdit()->setText("stranger");
    clickGo();
    EXPECT_EQ(posted(), credentials("stranger", "", true));

    // A password the player typed stays, also for a saved name.
    readyForAnotherTry();
    panel().ubox->lineEdit()->setText("sparrow-a");
    QTest::keyClicks(panel().pbox, "typed by hand");
    clickGo();
    EXPECT_EQ(posted(), credentials("sparrow-a", "typed by hand", true));
    ASSERT_TRUE(storeSettled());
}

// The keyring stays locked and its prompt is never answered: it runs with a keyring of its own
// (CMakeLists.txt).
TEST_F(LookupWaitTest, ALookUpPastItsLimitCountsAsNoCookieKeyringLeftLocked) {
    if (!withKeyring()) {
        GTEST_SKIP() << "needs a keyring";
    }
    seedTwoAccounts();
    Timeouts shorter;
    shorter.credentialPrompt = std::chrono::milliseconds(1500);
    installTimeouts(shorter);
    lockKeyring();
    const HelperProcess prompter({LKS_SILENT_BUS_NAME, "org.gnome.keyring.SystemPrompter"});

    typeNameAndPressEnter("sparrow-b");
    runEventLoopFor(300);
    EXPECT_TRUE(guiToLauncher.empty()) << "posted before the look-up of the name shown";
    EXPECT_EQ(posted(), credentials("sparrow-b", "", true));
    EXPECT_EQ(panel().pbox->text().toStdString(), "");
    ASSERT_TRUE(storeSettled());
}

// The player replaces the name in the user box with the keyboard and presses Enter in the
// password box, as one does after typing a password.
void typeOverName(LauncherPanel& panel, const QString& name) {
    QLineEdit* field = panel.ubox->lineEdit();
    field->setFocus();
    QTest::keyClick(field, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(field, Qt::Key_Backspace);
    QTest::keyClicks(field, name);
}

void pressEnterInPasswordBox(LauncherPanel& panel) {
    panel.pbox->setFocus();
    QTest::keyClick(panel.pbox, Qt::Key_Return);
}

// wren is saved and shown; finch logs in with "Remember Me" and is saved by the launcher,
// which puts finch's new cookie into the password box. That cookie is finch's alone.
TEST_F(LookupWaitTest, ACookieTheLauncherFilledInGoesOutOnlyUnderItsOwnAccount) {
    installTestSettings();
    ASSERT_TRUE(save_login("wren", "cookie-wren"));
    select_login("wren");
    openWindow();
    ASSERT_EQ(panel().pbox->text().toStdString(), "cookie-wren");

    typeOverName(panel(), "finch");
    panel().pbox->setFocus();
    QTest::keyClick(panel().pbox, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClicks(panel().pbox, "finch-password");
    pressEnterInPasswordBox(panel());
    ASSERT_EQ(posted(), credentials("finch", "finch-password", true));

    // What the launcher does after the login: save, tell the window, and after the game
    // hand the controls back.
    ASSERT_TRUE(save_login("finch", "cookie-finch"));
    launcherToGui.post(Message::record(
        {std::int64_t{LAUNCHER_SAVE_USER}, std::string("finch"), std::string("cookie-finch")}));
    launcherToGui.post(Message::bare(LAUNCHER_ENABLE_CONTROLS));
    ASSERT_TRUE(runEventLoopUntil([&] {
        return panel().pbox->text() == "cookie-finch" && panel().ubox->isEnabled() &&
               storeSettled();
    }));

    struct Row {
        const char* typed;
        const char* password;
    };
    for (const Row& row : {Row{"wren", "cookie-wren"}, Row{"stranger", ""},
                           Row{"finch", "cookie-finch"}, Row{"wren", "cookie-wren"}}) {
        SCOPED_TRACE(row.typed);
        typeOverName(panel(), row.typed);
        pressEnterInPasswordBox(panel());
        EXPECT_EQ(posted(), credentials(row.typed, row.password, true));
        ASSERT_TRUE(storeSettled());
        readyForAnotherTry();
    }
}

// The answer for sparrow-b arrives while the player has edited the name; put back, the name
// is looked up again rather than sent beside sparrow-a's cookie.
TEST_F(LookupWaitTest, AnAnswerDroppedForANameNoLongerShownDoesNotCount) {
    seedTwoAccounts();
    panel().ubox->setCurrentIndex(1);
    ASSERT_EQ(panel().ubox->currentText().toStdString(), "sparrow-b");
    QTest::keyClick(panel().ubox->lineEdit(), Qt::Key_X);
    ASSERT_TRUE(storeSettled());
    ASSERT_EQ(panel().pbox->text().toStdString(), "cookie-a");
    QTest::keyClick(panel().ubox->lineEdit(), Qt::Key_Backspace);
    ASSERT_EQ(panel().ubox->currentText().toStdString(), "sparrow-b");
    pressEnterInPasswordBox(panel());
    EXPECT_EQ(posted(), credentials("sparrow-b", "cookie-b", true));
    ASSERT_TRUE(storeSettled());
}

TEST_F(LookupWaitTest, AnEmptyOrBlankNameNeverCarriesACookie) {
    seedTwoAccounts();
    struct Row {
        const char* name;
        int picked; // the entry picked first, whose cookie fills the password box
        const char* cookie;
    };
    for (const Row& row : {Row{"", 1, "cookie-b"}, Row{"   ", 0, "cookie-a"}}) {
        const std::string name = row.name;
        SCOPED_TRACE("'" + name + "'");
        panel().ubox->setCurrentIndex(row.picked);
        ASSERT_TRUE(storeSettled());
        ASSERT_EQ(panel().pbox->text().toStdString(), row.cookie);
        typeOverName(panel(), row.name);
        pressEnterInPasswordBox(panel());
        EXPECT_EQ(posted(), credentials(name, "", true));
        ASSERT_TRUE(storeSettled());
        readyForAnotherTry();
    }
}

// Enter in the password box leaves the box's current entry as it is: the look-up it waits
// for is silent, whether the name has a cookie or not.
TEST_F(LookupWaitTest, TheLookUpGoMakesForATypedNameWritesNoLine) {
    seedTwoAccounts();
    ScopedLineCapture lines;
    typeOverName(panel(), "stranger");
    pressEnterInPasswordBox(panel());
    EXPECT_EQ(posted(), credentials("stranger", "", true));
    ASSERT_TRUE(storeSettled());
    readyForAnotherTry();
    typeOverName(panel(), "sparrow-b");
    pressEnterInPasswordBox(panel());
    EXPECT_EQ(posted(), credentials("sparrow-b", "cookie-b", true));
    ASSERT_TRUE(storeSettled());
    const auto captured = lines.lines();
    EXPECT_EQ(std::count_if(captured.begin(), captured.end(),
                            [](const std::string& line) {
                                return line.starts_with("Failed to find cookie");
                            }),
              0)
        << ::testing::PrintToString(captured);
}

TEST_F(LookupWaitTest, EveryLookUpWritesItsLineAlsoForANameNoLongerShown) {
    if (!withKeyring()) {
        GTEST_SKIP() << "needs a keyring";
    }
    installTestSettings();
    ASSERT_TRUE(save_login("first-lark", "cookie-1"));
    ASSERT_TRUE(save_login("second-lark", "cookie-2"));
    select_login("second-lark");
    // The first account's cookie is gone from the keyring, its name still saved.
    credentials::remove("larkspire", "first-lark",
                        {timeouts().credentialCall, timeouts().credentialPrompt});

    ScopedLineCapture lines;
    openWindow();
    EXPECT_EQ(panel().ubox->currentText().toStdString(), "second-lark");
    EXPECT_EQ(panel().pbox->text().toStdString(), "cookie-2");
    const auto captured = lines.lines();
    EXPECT_EQ(std::count(captured.begin(), captured.end(), "Failed to find cookie for first-lark."),
              1)
        << ::testing::PrintToString(captured);
}

} // namespace
} // namespace lks::testing
