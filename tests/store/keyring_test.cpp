// The five operations against a real credential store. Under with-keyring.sh the process has a
// private session bus with an unlocked gnome-keyring-daemon and cookies go to the keyring;
// run without a session bus, or on a bus without a Secret Service, the first listing must
// switch to file mode and the same steps must keep working with the cookies in the file.
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "codec/xz.h"
#include "config/settings.h"
#include "platform/console.h"
#include "platform/credentials.h"
#include "store/savedlogins.h"
#include "store/storefile.h"
#include "storetestsupport.h"
#include "support/helper_process.h"

namespace lks {
namespace {

using testing::HelperProcess;
using Pairs = SavedLogins::Pairs;

// Set by with-keyring.sh when it started a keyring daemon; without one the process has no
// session bus, or one without a Secret Service.
bool withKeyring() {
    return std::getenv("LKS_TEST_KEYRING") != nullptr;
}

// What another program sees in the keyring.
std::optional<std::string> secretToolLookup(const std::string& account) {
    const std::string command = "secret-tool lookup service larkspire account '" + account + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    std::string out;
    char buffer[256];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        out.append(buffer, n);
    }
    const int status = ::pclose(pipe);
    return status == 0 ? std::optional(out) : std::nullopt;
}

template <typename F> auto onAnotherThread(F f) {
    auto task = std::async(std::launch::async, f);
    return task.get();
}

void setCollectionLocked(bool locked) {
    const std::string command =
        std::string("dbus-send --session --print-reply --dest=org.freedesktop.secrets "
                    "/org/freedesktop/secrets org.freedesktop.Secret.Service.") +
        (locked ? "Lock" : "Unlock") +
        " array:objpath:/org/freedesktop/secrets/collection/login >/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0);
}

class CredentialStore : public testing::StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        installTimeouts({});
    }
    void TearDown() override {
        for (const char* name : {"player1", "player2", "outsider"}) {
            try {
                credentials::remove("larkspire", name,
                                    {timeouts().credentialCall, timeouts().credentialPrompt});
            } catch (const CredentialStoreError&) {
            }
        }
    }
};

TEST_F(CredentialStore, SaveLookUpAndForgetFromTheWindowAndTheLauncherThread) {
    const std::string cookie = "c00kie-Secret-1";
    ScopedLineCapture capture;
    announceCredentialStore();
    EXPECT_EQ(get_saved_logins(), SavedLogins());
    EXPECT_EQ(usingCredentialStore(), withKeyring());

    // The launcher thread saves after a login; the window thread then finds the cookie.
    EXPECT_TRUE(onAnotherThread([&] { return save_login("player1", cookie); }));
    if (withKeyring()) {
        EXPECT_EQ(secretToolLookup("player1"), cookie);
        EXPECT_EQ(text(), R"([3, -1, {"player1": null}])");
    } else {
        EXPECT_EQ(text(), "[3, -1, {\"player1\": \"" + rot13(cookie) + "\"}]");
    }
    EXPECT_EQ(get_cookie_for_login("player1"), cookie);
    EXPECT_EQ(onAnotherThread([] { return get_cookie_for_login("player1"); }), cookie);

    // The window forgets the account; the launcher thread then finds nothing.
    EXPECT_TRUE(remove_login("player1"));
    EXPECT_EQ(text(), "[3, -1, {}]");
    EXPECT_EQ(onAnotherThread([] { return get_cookie_for_login("player1"); }), std::nullopt);
    if (withKeyring()) {
        EXPECT_EQ(secretToolLookup("player1"), std::nullopt);
    }
    // Forgetting it again asks the keyring, which has no entry left.
    EXPECT_EQ(onAnotherThread([] { return remove_login("player1"); }), !withKeyring());

    std::vector<std::string> expected = {
        std::string("Credential store (libsecret) available: True")};
    EXPECT_EQ(capture.lines(), expected);
}

TEST_F(CredentialStore, KeyringModeIgnoresCookiesLeftInTheFile) {
    if (!withKeyring()) {
        GTEST_SKIP() << "needs a keyring";
    }
    writeStoreFile(path, SavedLogins(3, 0, Pairs{{"player1", "from-file-mode"}}));
    EXPECT_EQ(get_saved_logins(), SavedLogins(3, 0, Pairs{{"player1", "from-file-mode"}}));
    EXPECT_EQ(get_cookie_for_login("player1"), std::nullopt);
    EXPECT_TRUE(save_login("player1", "fresh"));
    EXPECT_EQ(text(), R"([3, 0, {"player1": null}])");

    // An entry another program made with the same attributes is found too.
    ASSERT_EQ(std::system("printf outside-secret | secret-tool store --label=x service larkspire "
                          "account outsider"),
              0);
    EXPECT_EQ(get_cookie_for_login("outsider"), "outside-secret");
}

// Runs with the locked-keyring case, in a keyring of its own (see CMakeLists.txt).
TEST_F(CredentialStore, LockedKeyringUnlockedLateByThePlayerGivesTheCookieAndTakesASave) {
    if (!withKeyring()) {
        GTEST_SKIP() << "needs a keyring";
    }
    ASSERT_TRUE(save_login("player1", "behind-the-prompt"));
    // Far less than the player takes to type the password: while the prompt is up, the wait
    // is the prompt's own.
    Timeouts shorter;
    shorter.credentialCall = std::chrono::milliseconds(800);
    installTimeouts(shorter);
    ScopedLineCapture capture;
    setCollectionLocked(true);
    {
        const HelperProcess player({LKS_STANDIN_PROMPTER, "lks-test-password", "4000"});
        EXPECT_EQ(onAnotherThread([] { return get_cookie_for_login("player1"); }),
                  "behind-the-prompt");
    }
    setCollectionLocked(true);
    {
        const HelperProcess player({LKS_STANDIN_PROMPTER, "lks-test-password", "4000"});
        auto saving = std::async(std::launch::async,
                                 [] { return save_login("player2", "after-the-prompt"); });
        // While the launcher thread waits for the player, the store serves the window.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(get_saved_logins().names(), std::vector<std::string>{"player1"});
        select_login("player1");
        EXPECT_EQ(saving.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
            << "the listing waited for the keyring prompt";
        EXPECT_TRUE(saving.get());
    }
    EXPECT_EQ(secretToolLookup("player2"), "after-the-prompt");
    EXPECT_TRUE(usingCredentialStore());
    EXPECT_EQ(text(), R"([3, 0, {"player1": null, "player2": null}])");
    EXPECT_TRUE(capture.lines().empty()) << ::testing::PrintToString(capture.lines());
}

// Locks the keyring for good, so it runs in a keyring of its own (see CMakeLists.txt).
TEST_F(CredentialStore, LockedKeyringFailsPlainlyAndNeverHangsOrSwitchesToFileMode) {
    if (!withKeyring()) {
        GTEST_SKIP() << "needs a keyring";
    }
    ASSERT_TRUE(save_login("player1", "locked-away"));
    setCollectionLocked(true);
    ScopedLineCapture capture;

    // No prompter can open here (no display): the unlock is refused at once.
    EXPECT_EQ(get_saved_logins().names(), std::vector<std::string>{"player1"});
    EXPECT_TRUE(usingCredentialStore());
    EXPECT_EQ(get_cookie_for_login("player1"), std::nullopt);
    EXPECT_FALSE(save_login("player2", "never-in-the-file"));
    EXPECT_EQ(text(), R"([3, -1, {"player1": null}])");
    auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0],
              "Failed to lookup cookie for player1: The keyring holding the entry is locked");
    EXPECT_EQ(lines[1].rfind("Failed to save cookie for player2: ", 0), 0u) << lines[1];

    // A prompter that takes the request and never answers: the prompt is given up in time.
    capture.clear();
    const HelperProcess prompter({LKS_SILENT_BUS_NAME, "org.gnome.keyring.SystemPrompter"});
    Timeouts shorter;
    shorter.credentialPrompt = std::chrono::milliseconds(1500);
    installTimeouts(shorter);
    EXPECT_EQ(onAnotherThread([] { return get_cookie_for_login("player1"); }), std::nullopt);
    EXPECT_FALSE(save_login("player2", "never-in-the-file"));
    EXPECT_EQ(get_saved_logins().names(), std::vector<std::string>{"player1"});
    EXPECT_TRUE(usingCredentialStore());
    EXPECT_EQ(text(), R"([3, -1, {"player1": null}])");
    lines = capture.lines();
    ASSERT_GE(lines.size(), 2u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[0],
              "Failed to lookup cookie for player1: The credential store did not answer in time");
    EXPECT_EQ(lines[1].rfind("Failed to save cookie for player2: ", 0), 0u) << lines[1];
}

} // namespace
} // namespace lks
