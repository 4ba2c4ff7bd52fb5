// The launcher-version check and the game update around the login.

#include "config/localizer.h"
#include "config/settings.h"
#include "launcher/runlauncher.h"
#include "launcher_fixture.h"
#include "platform/console.h"

namespace lks::testing {
namespace {

using namespace std::chrono_literals;

// The launcher fetches its version information from this path before anything else.
const std::string kInfoPath = "/launcher/linux/lks_launcher.json";

// The body is an array whose first element is an object. Version 1.5.10 makes the launcher post an
// update record with the version, the notes and the address, then LAUNCHER_EXIT, and end without a
// failure.
TEST_F(LauncherTest, NewerLauncherIsOfferedAndTheLauncherEnds) {
    server.reply(kInfoPath, Reply::json(R"([{"version": "1.5.10", "rnotes": "Faster patches",
                                            "update": "https://example.invalid/get"}, 7])"));
    LauncherRun run;
    run.start();
    ASSERT_TRUE(run.finish());
    EXPECT_FALSE(run.failure());
    EXPECT_MESSAGES(run.messages(),
                    (std::vector<Message>{status(""),
                                          record({std::int64_t{LAUNCHER_VERSION_UPDATE}, "1.5.10",
                                                  "Faster patches", "https://example.invalid/get"}),
                                          bare(LAUNCHER_EXIT)}));
    // Exactly one request is made once an update is offered: no mirrors, manifest or login. It
    // carries no User-Agent header.
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, kInfoPath);
    EXPECT_FALSE(requests[0].header("User-Agent"));
}

// A missing rnotes becomes std::monostate in the record, and a missing update address becomes
// settings().DefaultDownloadLocation.
TEST_F(LauncherTest, UpdateWithoutNotesOrAddressUsesTheDownloadPage) {
    server.reply(kInfoPath, Reply::json(R"([{"version": "2.0.0"}])"));
    LauncherRun run;
    run.start();
    ASSERT_TRUE(run.finish());
    EXPECT_MESSAGES(
        run.messages(),
        (std::vector<Message>{status(""),
                              record({std::int64_t{LAUNCHER_VERSION_UPDATE}, "2.0.0",
                                      std::monostate{}, settings().DefaultDownloadLocation}),
                              bare(LAUNCHER_EXIT)}));
}

// name becomes the test name's suffix; info is the JSON body served at kInfoPath.
struct NoUpdateCase {
    const char* name;
    const char* info;
};

class NoLauncherUpdate : public LauncherTest, public ::testing::WithParamInterface<NoUpdateCase> {};

// Only the credentials prompt follows the empty status, so none of these bodies produces an update
// record or an error.
TEST_P(NoLauncherUpdate, GoesOnToTheCredentials) {
    server.reply(kInfoPath, Reply::json(GetParam().info));
    LauncherRun run;
    run.start();
    ASSERT_TRUE(run.stopAtCredentials());
    EXPECT_MESSAGES(run.messages(),
                    (std::vector<Message>{status(""), status(text::PleaseEnterCredentials)}));
}

// Equal, two-part, older and missing versions. Each is expected to lead straight to the
// credentials prompt.
INSTANTIATE_TEST_SUITE_P(Infos, NoLauncherUpdate,
                         ::testing::Values(NoUpdateCase{"SameVersion", R"([{"version": "1.5.4"}])"},
                                           NoUpdateCase{"TwoParts", R"([{"version": "1.6"}])"},
                                           NoUpdateCase{"Older", R"([{"version": "1.5.3"}])"},
                                           NoUpdateCase{"NoVersion", R"([{"rnotes": "x"}])"}),
                         [](const ::testing::TestParamInfo<NoLauncherUpdate::ParamType>& test) {
                             // For example, this yields
                             // Infos/NoLauncherUpdate.GoesOnToTheCredentials/SameVersion.
                             return std::string(test.param.name);
                         });

struct UnreachableCase {
    const char* name;
    Reply reply;
};

class LauncherInfoUnreachable : public LauncherTest,
                                public ::testing::WithParamInterface<UnreachableCase> {};

// Credentials are posted before start, so after the failed check the launcher goes on to patch and
// log in without prompting. The refused login then brings the prompt back.
TEST_P(LauncherInfoUnreachable, KeepsItsStatusThroughTheNextLogin) {
    server.reply(kInfoPath, GetParam().reply);
    scriptLogin({Reply::json(R"({"success": "false"})")});
    LauncherRun run;
    // With the information timeout at 300 ms, the Silent case, whose reply stalls for 30 s, is cut
    // short instead of holding up the run.
    Timeouts shorter;
    shorter.launcherInfo = 300ms;
    installTimeouts(shorter);
    run.postCredentials("player", "secret", false);
    run.start();
    ASSERT_TRUE(run.stopAtCredentials());
    // No prompt after the failed check; the prompt returns after the refused login.
    EXPECT_MESSAGES(
        run.messages(),
        concat({{status(""), status(text::UnableToCheckForUpdates)},
                patchMessages(),
                {status(text::GUI_Authing), error(text::ERR_InvalidLogin),
                 bare(LAUNCHER_CLEAR_PASSWORD), status(text::PleaseEnterCredentials)}}));
}

INSTANTIATE_TEST_SUITE_P(
    Faults, LauncherInfoUnreachable,
    ::testing::Values(UnreachableCase{"NotFound", Reply::withStatus(404)},
                      UnreachableCase{"ServerError", Reply::withStatus(500)},
                      UnreachableCase{"Silent", Reply::stall(30s)},
                      UnreachableCase{"Closed", Reply::closeWithoutAnswer()}),
    [](const ::testing::TestParamInfo<LauncherInfoUnreachable::ParamType>& test) {
        return std::string(test.param.name);
    });

struct BrokenInfoCase {
    const char* name;
    Reply reply;
};

// gtest prints a parameter through a PrintTo it finds for the type. Printing only the name keeps
// failure output free of the reply, which in the Oversized case holds a megabyte of text.
void PrintTo(const BrokenInfoCase& c, std::ostream* out) {
    *out << c.name;
}

class BrokenLauncherInfo : public LauncherTest,
                           public ::testing::WithParamInterface<BrokenInfoCase> {};

// A body that cannot be read as launcher information posts the ERR001 JSON parse error and then
// the credentials prompt. The run goes on rather than ending.
TEST_P(BrokenLauncherInfo, IsANonFatalError) {
    server.reply(kInfoPath, GetParam().reply);
    LauncherRun run;
    run.start();
    ASSERT_TRUE(run.stopAtCredentials());
    EXPECT_MESSAGES(
        run.messages(),
        (std::vector<Message>{status(""), error("ERR001: " + std::string(text::ERR_JSONParseError)),
                              status(text::PleaseEnterCredentials)}));
}

// Each body would offer an update if it were read as JSON whole.
INSTANTIATE_TEST_SUITE_P(
    Bodies, BrokenLauncherInfo,
    ::testing::Values(
        BrokenInfoCase{"NotJson", Reply::text("<html>moved</html>", 200, "text/html")},
        BrokenInfoCase{"BreaksOff", Reply::shortBody(R"([{"version": "9.9.9"}])", 400)},
        BrokenInfoCase{"Oversized",
                       Reply::json(R"([{"version": "9.9.9", "rnotes": ")" +
                                   std::string(std::size_t{1} << 20, 'x') + R"("}])")}),
    [](const ::testing::TestParamInfo<BrokenLauncherInfo::ParamType>& test) {
        return std::string(test.param.name);
    });

class MalformedLauncherInfo : public LauncherTest,
                              public ::testing::WithParamInterface<const char*> {};

// These bodies are valid JSON but not an array starting with an object whose version is a dotted
// number string. start() then throws: the failure is stored, the state stays CheckForUpdates, and
// only the empty status reaches the window.
TEST_P(MalformedLauncherInfo, ReachesTheCrashGuard) {
    server.reply(kInfoPath, Reply::json(GetParam()));
    LauncherRun run;
    run.start();
    ASSERT_TRUE(run.finish());
    EXPECT_TRUE(run.failure());
    EXPECT_EQ(run.launcher().state, "CheckForUpdates");
    EXPECT_MESSAGES(run.messages(), std::vector<Message>{status("")});
}

INSTANTIATE_TEST_SUITE_P(Shapes, MalformedLauncherInfo,
                         ::testing::Values(R"({"version": "2.0.0"})", "[]", R"(["2.0.0"])",
                                           R"([{"version": 2}])", R"([{"version": "1.5.x"}])"));

// Through run_launcher, the same kind of body is caught outside the state machine. The working
// directory is set to the game directory, where crash.txt is expected to be written.
TEST_F(LauncherTest, MalformedLauncherInfoWritesTheCrashReportAndPostsTheFatalError) {
    server.reply(kInfoPath, Reply::json(R"({"version": "9.9.9"})"));
    std::filesystem::current_path(game.path());
    MessageChannel guiToLauncher;
    MessageChannel launcherToGui;
    ::testing::internal::CaptureStderr();
    run_launcher(guiToLauncher, launcherToGui);
    const std::string errors = ::testing::internal::GetCapturedStderr();

    std::vector<Message> messages;
    while (auto message = launcherToGui.tryTake()) {
        messages.push_back(*message);
    }
    EXPECT_MESSAGES(messages, (std::vector<Message>{status(""), fatalErrorMessage(std::string(
                                                                    text::ERR_UnknownTraceback))}));
    // The report's first line holds the exception's type and message, a later line names
    // enterCheckForUpdates, and the same first line appears on stderr.
    const std::string report = readFile(game.path() / "crash.txt");
    const std::string firstLine =
        "runtime_error: Launcher information is not an array starting with an object";
    EXPECT_EQ(report.substr(0, report.find('\n')), firstLine);
    EXPECT_NE(report.find("enterCheckForUpdates"), std::string::npos) << report;
    EXPECT_NE(errors.find(firstLine), std::string::npos);
}

TEST_F(LauncherTest, ManifestFetchedAtTheSecondAttemptShowsNoFailure) {
    int manifestRequests = 0;
    // The handler counts manifest requests: the first gets 500 and the second gets an empty JSON
    // object, so one retry succeeds.
    server.onGet("/content/patchmanifest.txt", [&manifestRequests](const RecordedRequest&) {
        return ++manifestRequests == 1 ? Reply::withStatus(500) : Reply::json("{}");
    });
    scriptLogin({Reply::json(R"({"success": "false"})")});
    LauncherRun run;
    run.postCredentials("player", "secret", false);
    run.start();
    ASSERT_TRUE(run.stopAtCredentials());
    // The messages match the ordinary sequence up to the login, so a manifest fetched at the
    // second attempt leaves no failure status behind.
    EXPECT_MESSAGES(run.messages(),
                    concat({upToLogin(),
                            {error(text::ERR_InvalidLogin), bare(LAUNCHER_CLEAR_PASSWORD),
                             status(text::PleaseEnterCredentials)}}));
    EXPECT_EQ(server.requestCount("/content/patchmanifest.txt"), 2u);
}

// The manifest always answers 500. After the second request the launcher posts
// GUI_UpdateCheckFailed and a progress of -1, then still logs in with the credentials posted
// before start.
TEST_F(LauncherTest, FailedUpdateStillLogsInWithTheSameCredentials) {
    server.reply("/content/patchmanifest.txt", Reply::withStatus(500));
    scriptLogin({Reply::json(R"({"success": "false"})")});
    ScopedLineCapture lines;
    LauncherRun run;
    run.postCredentials("player", "secret", true);
    run.start();
    ASSERT_TRUE(run.stopAtCredentials());
    // The failure status stays: GetCredentials leaves the refusal's text in place.
    EXPECT_MESSAGES(
        run.messages(),
        (std::vector<Message>{
            status(""), status(text::PleaseEnterCredentials), status(text::GUI_FetchingMirrors),
            status(text::GUI_FetchingManifest), status(text::GUI_UpdateCheckFailed()),
            record({std::int64_t{LAUNCHER_PROGRESS}, std::int64_t{-1}}), status(text::GUI_Authing),
            error(text::ERR_InvalidLogin), bare(LAUNCHER_CLEAR_PASSWORD)}));
    EXPECT_EQ(server.requestCount("/content/patchmanifest.txt"), 2u);
    // remember=true is sent as persistent=true in the form body.
    EXPECT_EQ(loginRequests().at(0).body, "username=player&password=secret&persistent=true");
    // The failure is written as a line; the credentials never are.
    const auto written = lines.lines();
    // Asserting that some line was written keeps the loop below from passing on an empty capture.
    ASSERT_FALSE(written.empty());
    for (const std::string& line : written) {
        EXPECT_EQ(line.find("secret"), std::string::npos) << line;
    }
}

TEST_F(LauncherTest, FilesLeftOutOfDateAreAFailedUpdateNotASuccess) {
    // Every mirror answers 404: the run counts the files and ends, but they are not installed.
    const std::string hash(40, 'a');
    server.reply("/content/patchmanifest.txt",
                 Reply::json(R"({"maps/lost one.bin": {"hash": ")" + hash +
                             R"(", "compHash": "b"}, "lost two.bin": {"hash": ")" + hash +
                             R"(", "compHash": "b"}})"));
    scriptLogin({Reply::json(R"({"success": "false"})")});
    ScopedLineCapture lines;
    LauncherRun run;
    run.postCredentials("player", "secret", false);
    run.start();
    ASSERT_TRUE(run.stopAtCredentials());
    std::vector<Message> messages = run.messages();
    // Reports of the run may or may not find the channel empty; what follows them is fixed.
    std::erase_if(messages, [](const Message& message) {
        return describe(message).find("Updated ") != std::string::npos ||
               (message.code() == LAUNCHER_PROGRESS && message.elements().size() == 3);
    });
    EXPECT_MESSAGES(
        messages,
        (std::vector<Message>{
            status(""), status(text::PleaseEnterCredentials), status(text::GUI_FetchingMirrors),
            status(text::GUI_FetchingManifest), status(text::GUI_CheckingForUpdates),
            status(text::GUI_UpdateCheckFailed()),
            record({std::int64_t{LAUNCHER_PROGRESS}, std::int64_t{-1}}), status(text::GUI_Authing),
            error(text::ERR_InvalidLogin), bare(LAUNCHER_CLEAR_PASSWORD)}));
    // The line gives the count and then the paths in manifest order, including the one with a
    // directory and a space.
    const auto written = lines.lines();
    EXPECT_NE(std::find(written.begin(), written.end(),
                        "2 of 2 files are not up to date: maps/lost one.bin, lost two.bin"),
              written.end());
}

// The launcher is driven directly, without starting its thread. The first file and progress pair
// finds the channel empty and goes out. The second pair finds it still holding messages and is
// dropped, so 66.75 never appears. After messages() drains the channel, the third pair goes out
// again.
TEST_F(LauncherTest, PatchReportsGoOutWholeOrAreDroppedWhileTheWindowIsBehind) {
    LauncherRun run;
    LKSLauncher& launcher = run.launcher();
    // A report is the file count, then the percentage; the count finding the channel empty
    // lets both through, so the progress bar moves as often as the status line does.
    launcher.updateFile("Updated 1 of 3 files");
    launcher.updateProgress(33.5);
    launcher.updateFile("Updated 2 of 3 files");
    launcher.updateProgress(66.75);
    // The percentage text is truncated, not rounded: 33.5 gives "33 %".
    EXPECT_MESSAGES(run.messages(), (std::vector<Message>{status("Updated 1 of 3 files"),
                                                          progressMessage(33.5, "33 %")}));
    launcher.updateFile("Updated 3 of 3 files");
    launcher.updateProgress(100.0);
    EXPECT_MESSAGES(run.messages(), (std::vector<Message>{status("Updated 3 of 3 files"),
                                                          progressMessage(100.0, "100 %")}));
}

} // namespace
} // namespace lks::testing
