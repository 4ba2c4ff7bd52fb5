// The game launch: what the engine is given, the window's messages for each exit code, and
// the crash guard when the engine cannot be started.

#include <thread>

#include <sys/stat.h>

#include "config/localizer.h"
#include "config/settings.h"
#include "launcher/runlauncher.h"
#include "launcher_fixture.h"
#include "platform/console.h"
#include "platform/process.h"
#include "store/savedlogins.h"
#include "support/local_settings.h"

namespace lks::testing {
namespace {

using namespace std::chrono_literals;

// A launcher that has just logged in, started at LaunchGame.
void startGame(LauncherRun& run, const std::string& user, bool remember) {
    // Fills in what a login would have left behind, so the run starts straight at LaunchGame
    // without any request to the account server.
    LKSLauncher& launcher = run.launcher();
    launcher.credentials = Credentials{user, "secret", remember};
    launcher.cookie = "cookie-7";
    launcher.gameserver = "gs.local:7198";
    run.startAt("LaunchGame");
}

// With remember set, the account is saved before the game; exit code 19 then removes it again, so
// get_cookie_for_login finds nothing and the prompt names the user. The % in the name checks that
// it reaches the status text unchanged.
TEST_F(LauncherTest, GameEndingWithNineteenForgetsTheAccount) {
    writeEngine(19);
    LauncherRun run;
    startGame(run, "100% player", true);
    ASSERT_TRUE(run.stopAtCredentials());
    EXPECT_MESSAGES(
        run.messages(),
        (std::vector<Message>{record({std::int64_t{LAUNCHER_SAVE_USER}, "100% player", "cookie-7"}),
                              status(text::GUI_PlayGameFarewell), bare(LAUNCHER_HIDE),
                              bare(LAUNCHER_SHOW), bare(LAUNCHER_ENABLE_CONTROLS),
                              status("Please enter your new credentials for 100% player or choose "
                                     "another account."),
                              bare(LAUNCHER_CLEAR_PASSWORD)}));
    EXPECT_EQ(get_cookie_for_login("100% player"), std::nullopt);
    // persist=1 because remember was set; the pwd line shows the engine ran in the game directory.
    EXPECT_EQ(engineRecord(),
              game.path().string() + "\ncookie=cookie-7\nserver=gs.local:7198\npersist=1\n");
    // Saved before the game, hidden after a pause, polled, a pause before asking again.
    const auto sleeps = run.sleeps();
    // Only the first and last pauses are fixed here; the polling pauses in between are not
    // counted.
    ASSERT_GE(sleeps.size(), 2u);
    EXPECT_EQ(sleeps.front(), 250ms);
    EXPECT_EQ(sleeps.back(), 1500ms);
}

TEST_F(LauncherTest, RememberedAccountIsSavedBeforeTheGameStarts) {
    // The engine exits 0 only if the saved-login file already exists when it starts, so ending on
    // GUI_PlayAgain rather than a crash shows the save came first.
    writeScript(game.path(), "LKSEngine",
                "cat '" + (game.path() / ".users").string() + "' > /dev/null && exit 0 || exit 1",
                std::filesystem::perms::owner_all);
    LauncherRun run;
    startGame(run, "player", true);
    ASSERT_TRUE(run.stopAtCredentials());
    EXPECT_EQ(get_cookie_for_login("player"), std::optional<std::string>("cookie-7"));
    const auto messages = run.messages();
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back(), status(text::GUI_PlayAgain)); // the engine found the store file
}

// name becomes the test's suffix, engine the script body, and code the value expected in the retry
// record; a SIGKILL is reported as -9.
struct CrashCase {
    const char* name;
    const char* engine;
    std::int64_t code;
};

class GameCrash : public LauncherTest, public ::testing::WithParamInterface<CrashCase> {};

TEST_P(GameCrash, AsksToRetryAndEndsOnNo) {
    writeScript(game.path(), "LKSEngine", GetParam().engine, std::filesystem::perms::owner_all);
    LauncherRun run;
    // Posted before the run starts, so it is already waiting as the answer to the retry question.
    run.post(Message::none()); // the window posts nothing else on No; anything but true ends
    startGame(run, "player", false);
    ASSERT_TRUE(run.finish());
    EXPECT_FALSE(run.failure());
    EXPECT_MESSAGES(
        run.messages(),
        (std::vector<Message>{
            status(text::GUI_PlayGameFarewell), bare(LAUNCHER_HIDE), bare(LAUNCHER_SHOW),
            record({std::int64_t{LAUNCHER_PLAY_RETRY}, GetParam().code}), bare(LAUNCHER_EXIT)}));
}

// SlowThenCrashed keeps the engine alive for 0.3 s, so the crash is seen only after the launcher
// has waited on a running engine.
INSTANTIATE_TEST_SUITE_P(Engines, GameCrash,
                         ::testing::Values(CrashCase{"ExitOne", "exit 1", 1},
                                           CrashCase{"ExitTwoHundred", "exit 200", 200},
                                           CrashCase{"Killed", "kill -KILL $$", -9},
                                           CrashCase{"SlowThenCrashed", "sleep 0.3; exit 3", 3}),
                         [](const ::testing::TestParamInfo<GameCrash::ParamType>& test) {
                             return std::string(test.param.name);
                         });

// The first login succeeds and the engine fails with 1; the posted true answers the retry
// question, and the second login is refused and lands at the prompt.
TEST_F(LauncherTest, RetryAfterACrashLogsInAgainWithTheSameCredentials) {
    writeEngine(1);
    scriptLogin({Reply::json(R"({"success": "true", "cookie": "c1", "gameserver": "gs"})"),
                 Reply::json(R"({"success": "false"})")});
    LauncherRun run;
    run.postCredentials("player", "pass word", false);
    run.post(Message(Value(true)));
    run.start();
    ASSERT_TRUE(run.stopAtCredentials());
    EXPECT_MESSAGES(
        run.messages(),
        concat({upToLogin(),
                {status(text::GUI_PlayGameFarewell), bare(LAUNCHER_HIDE), bare(LAUNCHER_SHOW),
                 record({std::int64_t{LAUNCHER_PLAY_RETRY}, std::int64_t{1}})},
                // Holding the credentials, GetCredentials takes nothing.
                {status(text::PleaseEnterCredentials)},
                patchMessages(),
                {status(text::GUI_Authing), error(text::ERR_InvalidLogin),
                 bare(LAUNCHER_CLEAR_PASSWORD), status(text::PleaseEnterCredentials)}}));
    const auto logins = loginRequests();
    ASSERT_EQ(logins.size(), 2u);
    // Equal bodies show that the retry sent the same user, password and remember flag as the first
    // login.
    EXPECT_EQ(logins[0].body, logins[1].body);
}

// Two games in one run, the first remembered and the second not; both records show persist=1, so
// the flag set by the first game is still there for the second.
TEST_F(LauncherTest, PersistFlagStaysForLaterGamesAndEveryGameRunsInTheGameDirectory) {
    // A relative base, as from PATCHER_BASE=game: resolved once, against the start directory.
    TemporaryDirectory startDirectory;
    std::filesystem::create_directory(startDirectory / "game");
    LocalSettingsInputs inputs;
    inputs.everyRolePort = server.port();
    inputs.gameDirectory = startDirectory / "game";
    Settings relative = localSettings(inputs);
    // A relative PatcherBaseDir; the current directory is switched to startDirectory before the
    // run, so it resolves to startDirectory/game.
    relative.PatcherBaseDir = "game";
    relative.installDirectory = (startDirectory / "game").string();
    installSettings(relative);
    std::filesystem::current_path(startDirectory.path());
    const auto gameDir = startDirectory / "game";
    const auto record = gameDir / "record";
    writeScript(gameDir, "LKSEngine",
                "{ pwd; echo \"persist=${LKS_PERSISTCOOKIE-unset}\"; } >> '" + record.string() +
                    "'",
                std::filesystem::perms::owner_all);

    const Reply success = Reply::json(R"({"success": "true", "cookie": "c", "gameserver": "gs"})");
    scriptLogin({success, success});
    LauncherRun run;
    run.postCredentials("player", "secret", true);
    run.postCredentials("player", "secret", false);
    run.start();
    ASSERT_TRUE(run.stopAtCredentials());
    // Compared in canonical form so that a temporary path reached through symbolic links still
    // matches what pwd printed.
    const std::string where = std::filesystem::canonical(gameDir).string();
    EXPECT_EQ(readFile(record), where + "\npersist=1\n" + where + "\npersist=1\n");
    // The game directory stays current after the run.
    EXPECT_EQ(std::filesystem::current_path(), std::filesystem::canonical(gameDir));

    // A child the launcher starts after the games (a browser for a news link) gets nothing of
    // the login.
    for (const char* name : {"LKS_PLAYCOOKIE", "LKS_GAMESERVER", "LKS_PERSISTCOOKIE"}) {
        // The variables are gone from the launcher's own environment once the games are over.
        EXPECT_EQ(std::getenv(name), nullptr) << name;
    }
    const auto seen = startDirectory / "browser-saw";
    const auto browser = writeScript(
        startDirectory.path(), "browser",
        "echo \"${LKS_PLAYCOOKIE-unset} ${LKS_GAMESERVER-unset}\" > '" + seen.string() + "'",
        std::filesystem::perms::owner_all);
    ChildProcess child = ChildProcess::start(browser.string(), {});
    // Waits until the child has exited before its output file is read.
    while (!child.poll()) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(readFile(seen), "unset unset\n");
}

TEST_F(LauncherTest, EngineWithoutItsExecuteBitGetsItAndStarts) {
    const auto engine = game.path() / "LKSEngine";
    // 0640 leaves no execute bit at all.
    ASSERT_EQ(chmod(engine.c_str(), 0640), 0);
    LauncherRun run;
    startGame(run, "player", false);
    ASSERT_TRUE(run.stopAtCredentials());
    struct stat info {};
    ASSERT_EQ(stat(engine.c_str(), &info), 0);
    // Only the owner's execute bit is added: 0640 becomes 0740, with group and others unchanged.
    EXPECT_EQ(info.st_mode & 07777, 0740u);
    EXPECT_NE(engineRecord().find("cookie=cookie-7"), std::string::npos);
}

// Runs run_launcher on a plain thread with no LauncherRun, so the real crash guard writes
// crash.txt and posts the fatal error.
TEST_F(LauncherTest, MissingEngineIsAFatalErrorReportedInTheGameDirectoryWithoutSecrets) {
    std::filesystem::remove(game.path() / "LKSEngine");
    TemporaryDirectory startDirectory;
    std::filesystem::current_path(startDirectory.path());
    scriptLogin(
        {Reply::json(R"({"success": "true", "cookie": "cookie-s3cr3t", "gameserver": "gs"})")});

    MessageChannel guiToLauncher;
    MessageChannel launcherToGui;
    // The credentials as the window posts them: user, password, remember.
    guiToLauncher.post(Message::record({"player", "pa55-s3cr3t", true}));
    ScopedLineCapture lines;
    ::testing::internal::CaptureStderr();
    std::thread launcherThread(run_launcher, std::ref(guiToLauncher), std::ref(launcherToGui));
    // The join returns because the fatal error ends the launcher thread.
    launcherThread.join();
    const std::string errors = ::testing::internal::GetCapturedStderr();

    std::vector<Message> messages;
    while (auto message = launcherToGui.tryTake()) {
        messages.push_back(*message);
    }
    // The window is still shown when the fatal error arrives: no hide message.
    EXPECT_MESSAGES(messages,
                    concat({upToLogin(),
                            {record({std::int64_t{LAUNCHER_SAVE_USER}, "player", "cookie-s3cr3t"}),
                             fatalErrorMessage(std::string(text::ERR_UnknownTraceback))}}));
    // The launch had made the game directory current.
    EXPECT_FALSE(std::filesystem::exists(startDirectory / "crash.txt"));
    // Read from the game directory, which is where the crash guard wrote it.
    const std::string report = readFile(game.path() / "crash.txt");
    // The report's first line must begin with filesystem_error, and the trace must include the
    // enterLaunchGame frame.
    EXPECT_EQ(report.substr(0, report.find('\n')).find("filesystem_error: "), 0u) << report;
    EXPECT_NE(report.find("enterLaunchGame"), std::string::npos) << report;
    // Neither the typed password nor the server's cookie may appear in the report, on stderr, or
    // in any captured line.
    for (const std::string secret : {"pa55-s3cr3t", "cookie-s3cr3t"}) {
        EXPECT_EQ(report.find(secret), std::string::npos);
        EXPECT_EQ(errors.find(secret), std::string::npos);
        for (const std::string& line : lines.lines()) {
            EXPECT_EQ(line.find(secret), std::string::npos) << line;
        }
    }
}

} // namespace
} // namespace lks::testing
