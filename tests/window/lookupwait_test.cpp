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

#include "gui/buttons.h"
#include "launcher/settings.h"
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
