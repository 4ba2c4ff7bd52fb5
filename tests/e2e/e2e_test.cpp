// The real launcher against the demo service, driven as a player would with xdotool on an
// Xvfb display (see with-desktop.sh): fresh install, update by patch, two-step login, queue,
// refusal and retry, a saved account on the next start, a crash and its retry, and a game
// that ends with 19. Each test checks the game directory, what the engine found in its
// environment and whether the window was shown, and leaves a screenshot in
// <build>/e2e-screenshots.

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "codec/digest.h"
#include "codec/json.h"
#include "support/files.h"

namespace {

namespace fs = std::filesystem;
using lks::Json;
using lks::testing::readFile;
using namespace std::chrono_literals;

// Source and build directories come from compile-time definitions. Scripts are found under the
// source tree, and screenshots are written under the build tree.
const fs::path kSource = LKS_E2E_SOURCE_DIR;
const fs::path kBinary = LKS_E2E_BINARY_DIR;

// Wraps text in single quotes for the shell. Each embedded quote becomes '\'' (close, escaped
// quote, reopen), so it's becomes 'it'\''s'.
std::string quote(const std::string& text) {
    std::string out = "'";
    for (const char c : text) {
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return out + "'";
}

struct Outcome {
    // Stays -1 when popen failed or the shell did not exit normally.
    int status = -1;
    std::string output;
};

// Runs a shell script with the xdotool helpers loaded.
Outcome shell(const std::string& script) {
    // The helper file is sourced in the same bash process as the script, so its functions are
    // defined when the script runs. Stderr is merged into the captured output.
    const std::string command =
        "bash -c " + quote("source " + quote(LKS_E2E_XDRIVE) + "; " + script) + " 2>&1";
    Outcome outcome;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) {
        return outcome;
    }
    std::array<char, 4096> buffer{};
    // fread returns 0 at end of stream, which ends the loop through the declaration in the
    // condition.
    while (const std::size_t n = fread(buffer.data(), 1, buffer.size(), pipe)) {
        outcome.output.append(buffer.data(), n);
    }
    const int status = pclose(pipe);
    // A script ended by a signal reports -1, so callers checking for 0 treat it as failure.
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // Trailing newlines are removed so keyring secrets and clipboard text compare as plain values.
    while (!outcome.output.empty() && outcome.output.back() == '\n') {
        outcome.output.pop_back();
    }
    return outcome;
}

// Polls every 200 ms. The condition is tested before the deadline on each round, so a result that
// turns true just after the deadline still counts.
bool waitFor(const std::function<bool()>& condition, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(200ms);
    }
    return true;
}

pid_t spawn(const std::vector<std::string>& arguments, const std::vector<std::string>& env,
            const fs::path& log) {
    // Everything inside this branch runs in the child. Assignments go through putenv, which keeps
    // the pointer it is given, so each string is duplicated to outlive the loop.
    const pid_t pid = fork();
    if (pid == 0) {
        for (const auto& assignment : env) {
            putenv(strdup(assignment.c_str()));
        }
        // Stdout and stderr are appended to the per-test log. If the log cannot be opened, the
        // child keeps the parent's streams.
        FILE* out = fopen(log.c_str(), "a");
        if (out) {
            dup2(fileno(out), 1);
            dup2(fileno(out), 2);
        }
        std::vector<char*> argv;
        for (const auto& argument : arguments) {
            argv.push_back(const_cast<char*>(argument.c_str()));
        }
        argv.push_back(nullptr);
        // execv does no PATH search, so the first argument must be a full path. _exit(127) ends a
        // child whose exec failed without running the parent's exit handlers.
        execv(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

// The pid is reset to -1 after reaping, so a second call, or a call on a process never started,
// does nothing.
void stop(pid_t& pid) {
    if (pid > 0) {
        kill(pid, SIGTERM);
        int status = 0;
        waitpid(pid, &status, 0);
        pid = -1;
    }
}

// Binds each of six consecutive loopback ports from base and closes the socket at once. The answer
// only holds for that moment.
bool portsFree(int base) {
    for (int offset = 0; offset < 6; ++offset) {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        // As the service binds: ports that only hold closed connections count as free.
        const int reuse = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(base + offset));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool free = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        close(fd);
        if (!free) {
            return false;
        }
    }
    return true;
}

class EndToEnd : public ::testing::Test {
protected:
    // Runs once for the suite: a fresh work directory named by the pid, a CA and server key pair,
    // and the demo releases. Every test shares these.
    static void SetUpTestSuite() {
        work_ = fs::temp_directory_path() / ("lks-e2e-" + std::to_string(getpid()));
        fs::remove_all(work_);
        fs::create_directories(work_);
        // The launcher trusts only the CA its build names; the script keeps a valid one.
        ASSERT_EQ(std::system((quote((kSource / "tools/demo-service/make-pki.sh").string()) + " " +
                               quote(LKS_E2E_CA_FILE) + " >/dev/null")
                                  .c_str()),
                  0);
        // The release builder's output goes to a log, which is shown if the script fails.
        const std::string releases =
            quote((kSource / "tools/demo-game/make-releases.sh").string()) + " --engine " +
            quote(LKS_E2E_ENGINE) + " --release-tool " + quote(LKS_E2E_RELEASE_TOOL) + " --out " +
            quote((work_ / "demo").string()) + " >" + quote((work_ / "releases.log").string()) +
            " 2>&1";
        ASSERT_EQ(std::system(releases.c_str()), 0) << readFile(work_ / "releases.log");
    }

    static void TearDownTestSuite() { fs::remove_all(work_); }

    void SetUp() override {
        // Skips instead of failing when another service already holds the ports.
        if (!portsFree(LKS_E2E_PORT_BASE)) {
            GTEST_SKIP() << "ports " << LKS_E2E_PORT_BASE
                         << " and on are taken (a demo running outside a namespace of its own)";
        }
        // Each test gets its own game directory and engine record file, named after the test,
        // inside the shared work directory.
        name_ = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        game_ = work_ / ("game-" + name_);
        record_ = work_ / ("record-" + name_ + ".jsonl");
        fs::create_directories(game_);
        startService();
    }

    void TearDown() override {
        const fs::path shots = kBinary / "e2e-screenshots";
        // The screenshot is taken before anything closes, so it shows the state the test ended in.
        shell("xd_shot " + quote((shots / (name_ + ".png")).string()));
        // Every run ends as a player ends it, so its exit status is seen; a run that went
        // wrong may not be able to close any more and is stopped.
        if (launcher_ > 0 && !HasFatalFailure()) {
            closeLauncher();
        }
        // After a normal close launcher_ is already -1 and stop does nothing. A launcher still
        // running after a fatal failure is terminated here.
        stop(launcher_);
        stop(service_);
    }

    void startService(std::vector<std::string> extra = {}) {
        const fs::path demo = work_ / "demo";
        const fs::path pki = fs::path(LKS_E2E_CA_FILE).parent_path();
        // QueuedLogin's count of three login requests relies on --queue-steps 2 here.
        std::vector<std::string> arguments = {LKS_E2E_SERVICE,
                                              "--port-base",
                                              std::to_string(LKS_E2E_PORT_BASE),
                                              "--cert",
                                              (pki / "server.pem").string(),
                                              "--key",
                                              (pki / "server.key").string(),
                                              "--mirror-dir",
                                              (demo / "mirror").string(),
                                              "--manifest",
                                              (demo / "patchmanifest.txt").string(),
                                              "--state-file",
                                              (work_ / "service.json").string(),
                                              "--cookie-file",
                                              (work_ / "cookies.txt").string(),
                                              "--queue-steps",
                                              "2",
                                              "--mirror-rate",
                                              "4000000"};
        // Extra arguments are appended after the fixed ones.
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        // The state file's appearance is the readiness signal, so a leftover one is removed first;
        // otherwise the wait would pass before the new service is up.
        fs::remove(work_ / "service.json");
        service_ = spawn(arguments, {}, work_ / ("service-" + name_ + ".log"));
        ASSERT_TRUE(waitFor([] { return fs::exists(work_ / "service.json"); }, 20s));
    }

    void startLauncher() {
        // The game directory becomes PATCHER_BASE and the source tree RESOURCES_BASE. Engine
        // records go to this test's file, and each test gets its own state folder.
        launcher_ = spawn({LKS_E2E_LAUNCHER},
                          {"PATCHER_BASE=" + game_.string(), "RESOURCES_BASE=" + kSource.string(),
                           "LKS_ENGINE_RECORD=" + record_.string(), "LKS_ENGINE_AUTOCLOSE=3",
                           "XDG_STATE_HOME=" + stateHome().string()},
                          work_ / ("launcher-" + name_ + ".log"));
        // Waits up to 60 s for the window; on failure the launcher's log is attached.
        ASSERT_TRUE(launcherVisible(60s)) << readFile(work_ / ("launcher-" + name_ + ".log"));
        std::this_thread::sleep_for(1s); // the saved accounts and the first status line
    }

    // The player's state folder, where the launcher keeps its log file.
    fs::path stateHome() const { return work_ / ("state-" + name_); }

    void closeLauncher() {
        // Finds the window within 5 s, asks it to close, then requires a clean exit.
        shell("xd_close_launcher \"$(xd_wait_window \"$LKS_LAUNCHER_TITLE\" 5)\"");
        expectLauncherEndsWithStatusZero();
    }

    // However the window closes (the close button, a No to the retry question), the process
    // ends by itself with its event loop's result: 0.
    void expectLauncherEndsWithStatusZero() {
        int status = 0;
        // Polls with WNOHANG so a hanging launcher fails after 20 s instead of blocking. launcher_
        // is reset only after reaping; if the assert fails, TearDown still stops the process.
        ASSERT_TRUE(waitFor([&] { return waitpid(launcher_, &status, WNOHANG) == launcher_; }, 20s))
            << "the launcher did not end";
        launcher_ = -1;
        ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
        const int exitStatus = WEXITSTATUS(status);
        EXPECT_EQ(exitStatus, 0);
    }

    static bool windowVisible(const std::string& title, std::chrono::seconds limit) {
        // The helper exits with 0 only if the window appeared within the limit. launcherVisible's
        // default of 0 s checks only the present state.
        return shell("xd_wait_window " + quote(title) + " " + std::to_string(limit.count()))
                   .status == 0;
    }
    static bool launcherVisible(std::chrono::seconds limit = 0s) {
        return windowVisible("Larkspire Launcher", limit);
    }

    void login(const std::string& user, bool remember = false) {
        // Every demo account is given the password "larkspire". The trailing word asks the
        // launcher to remember the account.
        const Outcome outcome = shell("xd_login \"$(xd_wait_window \"$LKS_LAUNCHER_TITLE\" 10)\" " +
                                      quote(user) + " larkspire " + (remember ? "remember" : ""));
        ASSERT_EQ(outcome.status, 0) << outcome.output;
    }

    // Presses Enter in the password box, which holds a saved account's cookie.
    void submitSavedAccount() {
        const Outcome outcome = shell("w=$(xd_wait_window \"$LKS_LAUNCHER_TITLE\" 10) && "
                                      "xd_click \"$w\" 622 378 && xdotool key Return");
        ASSERT_EQ(outcome.status, 0) << outcome.output;
    }

    void answerDialog(const std::string& title, const std::string& text) {
        const Outcome outcome =
            shell("xd_answer_dialog \"$(xd_wait_window " + quote(title) + " 120)\" " + quote(text));
        ASSERT_EQ(outcome.status, 0) << outcome.output;
    }

    std::vector<Json> records() const {
        // One JSON value per non-empty line. A missing file gives an empty list, because the
        // stream fails and getline returns false.
        std::vector<Json> result;
        std::ifstream in(record_);
        std::string line;
        while (std::getline(in, line)) {
            if (!line.empty()) {
                result.push_back(Json::parse(line));
            }
        }
        return result;
    }

    // Waits for the game to start and end, checking that the window hides meanwhile and
    // comes back afterwards; returns what the engine recorded.
    Json playOneGame(std::size_t gamesBefore = 0) {
        // gamesBefore lets a second game in the same test wait for a new record instead of finding
        // the previous one.
        EXPECT_TRUE(waitFor([&] { return records().size() > gamesBefore; }, 180s))
            << "the game did not start; launcher log:\n"
            << readFile(work_ / ("launcher-" + name_ + ".log"));
        // With no new record, it returns an empty Json and skips the window and install checks.
        if (records().size() <= gamesBefore) {
            return Json();
        }
        // The window hides a quarter of a second after the game started.
        EXPECT_EQ(shell("xd_wait_gone \"$LKS_LAUNCHER_TITLE\" 2").status, 0)
            << "the window is hidden while the game runs";
        EXPECT_TRUE(launcherVisible(30s)) << "the window comes back when the game ends";
        // Waits 2 s so the launcher can react to the game's exit code before the checks continue.
        std::this_thread::sleep_for(2s); // the launcher's reaction to the exit code
        expectGameIsRelease2();
        return records().back();
    }

    Json requestLog() const {
        // The service writes its ports into its state file, so the status port is read from there.
        const Json state = Json::parse(readFile(work_ / "service.json"));
        const Outcome outcome =
            shell("curl -sS --cacert " + quote(LKS_E2E_CA_FILE) + " https://localhost:" +
                  std::to_string(state["ports"]["status"].get<int>()) + "/control/requests");
        return Json::parse(outcome.output);
    }

    bool requested(const std::string& suffix) const {
        // True as soon as any logged request path ends with the suffix.
        for (const auto& entry : requestLog()) {
            const std::string path = entry["path"];
            if (path.size() >= suffix.size() &&
                path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0) {
                return true;
            }
        }
        return false;
    }

    void expectGameIsRelease2() const {
        const fs::path release = work_ / "demo" / "releases" / "2";
        // Every regular file of release 2 must be installed with the same SHA-1. Files under
        // data/directx/ must be absent. A missing file stops the check at once.
        for (const auto& entry : fs::recursive_directory_iterator(release)) {
            if (!entry.is_regular_file()) {
                continue;
            }
            const fs::path name = fs::relative(entry.path(), release);
            const fs::path installed = game_ / name;
            if (name.string().starts_with("data/directx/")) {
                EXPECT_FALSE(fs::exists(installed)) << name << " is for Windows only";
                continue;
            }
            ASSERT_TRUE(fs::exists(installed)) << name;
            EXPECT_EQ(lks::sha1FileHex(installed), lks::sha1FileHex(entry.path())) << name;
        }
    }

    // Reads the stored secret with secret-tool. A failed lookup or empty output gives nullopt, so
    // tests can use the result as a yes/no.
    static std::optional<std::string> keyringSecret(const std::string& account) {
        const Outcome outcome =
            shell("secret-tool lookup service larkspire account " + quote(account));
        if (outcome.status != 0 || outcome.output.empty()) {
            return std::nullopt;
        }
        return outcome.output;
    }

    // Shared by the whole suite. The members below belong to one test.
    static inline fs::path work_;
    std::string name_;
    fs::path game_;
    fs::path record_;
    // -1 means there is no process to stop.
    pid_t service_ = -1;
    pid_t launcher_ = -1;
};

TEST_F(EndToEnd, FreshInstallOfRelease2) {
    startLauncher();
    login("demo");
    std::this_thread::sleep_for(1500ms);
    // A mid-download screenshot, 1.5 s after login.
    shell("xd_shot " + quote((kBinary / "e2e-screenshots" / "FreshInstall-progress.png").string()));
    const Json game = playOneGame();
    EXPECT_EQ(game["player"], "demo");
    // Compared with the canonical path, since the engine reports its resolved working directory.
    EXPECT_EQ(fs::path(game["cwd"].get<std::string>()), fs::canonical(game_));
    EXPECT_EQ(game["playCookieLength"], 48);
    EXPECT_TRUE(game["persistCookie"].is_null());
    expectGameIsRelease2();
    // A fresh install fetches the whole compressed file and no patch.
    EXPECT_TRUE(requested("/data/world.pak.bz2"));
    EXPECT_FALSE(requested(".patch.bin"));
}

TEST_F(EndToEnd, UpdateFromRelease1ByPatch) {
    // Release 1 as a Linux player has it: without the files that only Windows gets.
    fs::copy(work_ / "demo" / "releases" / "1", game_, fs::copy_options::recursive);
    fs::remove_all(game_ / "data" / "directx");
    startLauncher();
    login("demo");
    playOneGame();
    expectGameIsRelease2();
    EXPECT_FALSE(requested("/data/world.pak.bz2")) << "the large file came as a patch";
    EXPECT_TRUE(requested(".patch.bin"));
    EXPECT_TRUE(requested("/data/maps/harbour.map.bz2")) << "a new file is downloaded";
}

TEST_F(EndToEnd, TwoStepLogin) {
    startLauncher();
    login("twostep");
    answerDialog("Two-Step Login", "246810");
    const Json game = playOneGame();
    EXPECT_EQ(game["player"], "twostep");
}

TEST_F(EndToEnd, QueuedLogin) {
    startLauncher();
    login("queued");
    const Json game = playOneGame();
    EXPECT_EQ(game["player"], "queued");
    int logins = 0;
    for (const auto& entry : requestLog()) {
        // A bool adds as 0 or 1, counting requests whose path is exactly /api/login.
        logins += entry["path"] == "/api/login";
    }
    EXPECT_EQ(logins, 3) << "the password login and two queue checks";
}

TEST_F(EndToEnd, RefusedLoginThenRetry) {
    startLauncher();
    login("banned");
    ASSERT_TRUE(windowVisible("Yipes!", 120s)) << "the refusal is shown";
    shell("xd_shot " + quote((kBinary / "e2e-screenshots" / "Refused.png").string()));
    answerDialog("Yipes!", "");
    // The refused login must not have started a game.
    EXPECT_TRUE(records().empty());
    login("demo");
    const Json game = playOneGame();
    EXPECT_EQ(game["player"], "demo");
}

TEST_F(EndToEnd, SavedAccountOnTheNextStartThroughTheKeyring) {
    startLauncher();
    login("demo", true);
    const Json first = playOneGame();
    EXPECT_EQ(first["persistCookie"], "1");
    ASSERT_TRUE(keyringSecret("demo")) << "the cookie is in the keyring";
    closeLauncher();

    startLauncher(); // the saved account is selected, its cookie in the password box
    submitSavedAccount();
    const Json second = playOneGame(1);
    EXPECT_EQ(second["player"], "demo");
    // Equal hashes show the second start played with the saved cookie, not a new one.
    EXPECT_EQ(second["playCookieSha1"], first["playCookieSha1"]) << "the saved cookie is used";
}

TEST_F(EndToEnd, CrashedGameOffersARetryWithTheSameLogin) {
    startLauncher();
    login("crasher");
    const Json crashed = playOneGame();
    EXPECT_EQ(crashed["exitCode"], 3);
    ASSERT_TRUE(windowVisible("Gadzooks!", 30s)) << "the retry question";
    answerDialog("Gadzooks!", ""); // Yes is the default button
    const Json again = playOneGame(1);
    EXPECT_EQ(again["player"], "crasher");
    EXPECT_NE(again["playCookieSha1"], crashed["playCookieSha1"]) << "a new login";
    // It crashes again; No (Escape) closes the launcher.
    ASSERT_TRUE(windowVisible("Gadzooks!", 30s)) << "the retry question";
    // Points at the dialog and focuses it before Escape, so the key reaches the dialog. The
    // semicolon lets the key press run even if focusing reported an error.
    ASSERT_EQ(shell("w=$(xd_wait_window Gadzooks! 5) && xdotool mousemove --window \"$w\" 12 12 "
                    "&& xdotool windowfocus --sync \"$w\"; sleep 0.2; xdotool key Escape")
                  .status,
              0);
    expectLauncherEndsWithStatusZero();
}

TEST_F(EndToEnd, GameExitingWith19ForgetsTheAccount) {
    startLauncher();
    login("forgetme", true);
    const Json game = playOneGame();
    EXPECT_EQ(game["exitCode"], 19);
    // The cookie's removal may come after the game ends, so it is polled for up to 10 s.
    EXPECT_TRUE(waitFor([] { return !keyringSecret("forgetme"); }, 10s))
        << "the account's cookie is removed from the keyring";
}

TEST_F(EndToEnd, CopiedDiagnosticsAfterLoginsHoldNoSecret) {
    // Spaces, '#' and '%' in the password check that it appears nowhere, in any form, in the
    // report or the log.
    const std::string wrongPassword = "Wr0ng-Pa55 #%word";
    const std::string code = "246810";
    startLauncher();
    // A refused password, then the two-step account with its code, saved with its cookie.
    ASSERT_EQ(shell("xd_login \"$(xd_wait_window \"$LKS_LAUNCHER_TITLE\" 10)\" demo " +
                    quote(wrongPassword))
                  .status,
              0);
    ASSERT_TRUE(windowVisible("Yipes!", 120s)) << "the refusal is shown";
    answerDialog("Yipes!", "");
    login("twostep", true);
    answerDialog("Two-Step Login", code);
    playOneGame();
    const std::optional<std::string> cookie = keyringSecret("twostep");
    ASSERT_TRUE(cookie) << "the cookie is in the keyring";

    // The settings menu's third entry, chosen with the keyboard as a player without a mouse
    // would, then the clipboard as any other program reads it.
    ASSERT_EQ(shell("w=$(xd_wait_window \"$LKS_LAUNCHER_TITLE\" 10) && xd_open_settings \"$w\" "
                    "&& sleep 0.5 && xdotool key Down Down Down Return")
                  .status,
              0);
    Outcome copied;
    // Polls the clipboard for up to 10 s, until its text holds the report's "Game folder" line.
    ASSERT_TRUE(waitFor(
        [&] {
            copied = shell("xclip -o -selection clipboard");
            return copied.status == 0 && copied.output.find("Game folder") != std::string::npos;
        },
        10s))
        << copied.output;
    for (const std::string& fact :
         {std::string("Larkspire Launcher 1.5.4"), "Game folder: " + fs::canonical(game_).string(),
          std::string("Settings profile: local"), std::string("Credential store")}) {
        EXPECT_NE(copied.output.find(fact), std::string::npos) << fact << " in\n" << copied.output;
    }
    // None of the wrong password, the two-step code or the saved cookie may appear in the copied
    // text.
    for (const std::string& secret : {wrongPassword, code, *cookie}) {
        EXPECT_EQ(copied.output.find(secret), std::string::npos) << "a secret in\n"
                                                                 << copied.output;
    }

    // The log file the diagnostics name holds the launcher's lines, each stamped, and no
    // secret; what the launcher printed carries no stamps.
    const fs::path logFile = stateHome() / "larkspire" / "launcher.log";
    // The demo accounts' password is "larkspire", the folder's own name, so the report shows
    // that part of the path hidden as well.
    EXPECT_NE(copied.output.find("Log file: " + stateHome().string() + "/[hidden]/launcher.log"),
              std::string::npos)
        << copied.output;
    const std::string logged = readFile(logFile);
    const std::string printed = readFile(work_ / ("launcher-" + name_ + ".log"));
    // A stamp is an ISO-8601 UTC time with milliseconds and a trailing space, at the start of the
    // line.
    const std::regex stamp(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z )");
    std::istringstream loggedLines(logged);
    int lines = 0;
    for (std::string line; std::getline(loggedLines, line); ++lines) {
        std::smatch match;
        ASSERT_TRUE(std::regex_search(line, match, stamp)) << line;
        const std::string text = line.substr(match.length());
        // Padding both texts with newlines makes find match whole lines only. Each logged line
        // without its stamp must appear as a complete printed line.
        EXPECT_NE(("\n" + printed + "\n").find("\n" + text + "\n"), std::string::npos)
            << "logged but not printed: " << text;
    }
    // More than three lines must have been logged, so an almost empty log cannot pass.
    EXPECT_GT(lines, 3) << logged;
    EXPECT_NE(logged.find("Credential store ("), std::string::npos) << logged;
    // No printed line may start with a date, so stamps appear only in the log file.
    EXPECT_FALSE(std::regex_search(printed, std::regex(R"((^|\n)\d{4}-\d\d-\d\dT)"))) << printed;
    for (const std::string& secret : {wrongPassword, code, *cookie}) {
        EXPECT_EQ(logged.find(secret), std::string::npos) << "a secret in\n" << logged;
    }
}

} // namespace
