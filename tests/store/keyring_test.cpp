// The five operations against a real credential store. Under with-keyring.sh the process has a
// private session bus with an unlocked gnome-keyring-daemon and cookies go to the keyring;
// run without a session bus, the first listing must switch to file mode and the same steps
// must keep working with the cookies in the file.
#include "platform/console.h"
#include "platform/credentials.h"
#include "platform/xz.h"
#include "store/savedlogins.h"
#include "store/storefile.h"
#include "storetestsupport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

namespace lks {
namespace {

using testing::readFile;
using testing::TempDir;
using testing::writeFile;
using Pairs = SavedLogins::Pairs;

bool withKeyring() {
    return std::getenv("LKS_PRIVATE_SESSION_BUS") != nullptr;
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

class CredentialStore : public ::testing::Test {
protected:
    void SetUp() override {
        testing::isolateFromUserSessionBus();
        path = testing::useStoreIn(dir.path());
        credentials::setCallTimeout(std::chrono::seconds(5));
    }
    void TearDown() override {
        for (const char* name : {"player1", "player2", "outsider"}) {
            try {
                credentials::remove("larkspire", name);
            } catch (const CredentialStoreError&) {
            }
        }
    }
    std::string text() const { return decompressLzma(readFile(path)); }

    TempDir dir;
    std::filesystem::path path;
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

TEST_F(CredentialStore, ALockedKeyringFailsPlainlyAndNeverSwitchesToFileMode) {
    if (!withKeyring()) {
        GTEST_SKIP() << "needs a keyring";
    }
    ASSERT_TRUE(save_login("player1", "locked-away"));
    ASSERT_EQ(std::system("dbus-send --session --print-reply --dest=org.freedesktop.secrets "
                          "/org/freedesktop/secrets org.freedesktop.Secret.Service.Lock "
                          "array:objpath:/org/freedesktop/secrets/collection/login >/dev/null"),
              0);
    ScopedLineCapture capture;
    EXPECT_EQ(get_saved_logins().names(), std::vector<std::string>{"player1"});
    EXPECT_TRUE(usingCredentialStore());
    EXPECT_EQ(get_cookie_for_login("player1"), std::nullopt);
    EXPECT_FALSE(save_login("player2", "never-in-the-file"));
    EXPECT_EQ(text(), R"([3, -1, {"player1": null}])");

    const auto lines = capture.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].rfind("Failed to lookup cookie for player1: ", 0), 0u) << lines[0];
    for (const auto& line : lines) {
        EXPECT_EQ(line.find("locked-away"), std::string::npos) << line;
        EXPECT_EQ(line.find("never-in-the-file"), std::string::npos) << line;
    }
    ASSERT_EQ(std::system("dbus-send --session --print-reply --dest=org.freedesktop.secrets "
                          "/org/freedesktop/secrets org.freedesktop.Secret.Service.Unlock "
                          "array:objpath:/org/freedesktop/secrets/collection/login >/dev/null"),
              0);
}

} // namespace
} // namespace lks
