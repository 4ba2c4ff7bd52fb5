/*
 * Prepares every launcher test. Settings point the launcher at the local server and the temporary
 * game directory, and the timeouts are default-constructed. The server has canned replies for the
 * launcher information, the mirror list and an empty manifest, plus a login handler that serves
 * the scripted replies in order. It also starts a fresh saved-login store, removes the three
 * engine variables from the process and writes an engine that exits with 0. Helpers read back the
 * login requests and the engine's record, and build the message sequence every login begins with.
 */
#include "launcher_fixture.h"

#include <cstdlib>

#include "config/localizer.h"
#include "store/savedlogins.h"
#include "support/local_settings.h"

namespace lks::testing {

LauncherTest::LauncherTest() {
    installLocalSettings(server, game.path());
    installTimeouts({});
    server.reply("/launcher/linux/lks_launcher.json", Reply::json(R"([{"version": "1.5.4"}])"));
    server.reply("/api/mirrors", Reply::json("[\"" + server.url("/patches/") + "\"]"));
    server.reply("/content/patchmanifest.txt", Reply::json("{}"));
    // The handler runs whenever the server takes a login, so the queue is read under mutex_, the
    // same lock scriptLogin takes; once the script is used up, each further login gets status 418.
    server.onPost("/api/login", [this](const RecordedRequest&) {
        std::lock_guard lock(mutex_);
        if (loginReplies_.empty()) {
            return Reply::withStatus(418);
        }
        Reply next = loginReplies_.front();
        loginReplies_.pop_front();
        return next;
    });
    // A fresh store in this test's game directory; the first listing picks the store mode,
    // as the window's does at start-up.
    resetSavedLoginsState();
    (void)get_saved_logins();
    // The variables are process-wide; every test starts without them.
    for (const char* name : {"LKS_PLAYCOOKIE", "LKS_GAMESERVER", "LKS_PERSISTCOOKIE"}) {
        unsetenv(name);
    }
    writeEngine(0);
}

LauncherTest::~LauncherTest() = default;

void LauncherTest::scriptLogin(std::vector<Reply> replies) {
    std::lock_guard lock(mutex_);
    // Replaces the whole script, so replies left over from an earlier call are dropped.
    loginReplies_.assign(replies.begin(), replies.end());
}

std::vector<RecordedRequest> LauncherTest::loginRequests() const {
    std::vector<RecordedRequest> logins;
    for (RecordedRequest& request : server.requests()) {
        if (request.path == "/api/login") {
            logins.push_back(std::move(request));
        }
    }
    return logins;
}

void LauncherTest::writeEngine(int exitCode) {
    const auto record = game.path() / "record";
    // The script appends one block per start; ${LKS_PERSISTCOOKIE-unset} prints unset only when
    // the variable is absent, so a test can tell an absent flag from an empty one.
    writeScript(game.path(), "LKSEngine",
                "{ pwd; echo \"cookie=$LKS_PLAYCOOKIE\"; echo \"server=$LKS_GAMESERVER\";\n"
                "  echo \"persist=${LKS_PERSISTCOOKIE-unset}\"; } >> '" +
                    record.string() + "'\nexit " + std::to_string(exitCode),
                std::filesystem::perms::owner_all);
}

std::string LauncherTest::engineRecord() const {
    return readFile(game.path() / "record");
}

std::vector<Message> LauncherTest::patchMessages() {
    return {status(text::GUI_FetchingMirrors), status(text::GUI_FetchingManifest),
            status(text::GUI_CheckingForUpdates),
            record({std::int64_t{LAUNCHER_PROGRESS}, std::int64_t{-1}})};
}

std::vector<Message> LauncherTest::upToLogin() {
    // Tests append whatever follows the authing status to this prefix.
    return concat({{status(""), status(text::PleaseEnterCredentials)},
                   patchMessages(),
                   {status(text::GUI_Authing)}});
}

std::vector<Message> concat(std::vector<std::vector<Message>> parts) {
    std::vector<Message> all;
    for (auto& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

} // namespace lks::testing
