// The login exchange against a local account server: the requests exactly as sent, and the
// messages the window sees for every kind of reply.

#include <algorithm>

#include "config/localizer.h"
#include "launcher_fixture.h"
#include "platform/crashreport.h"
#include "store/savedlogins.h"
#include "support/local_settings.h"

namespace lks::testing {
namespace {

using namespace std::chrono_literals;

// The login is a POST to this target, query included; every expected request checks it exactly.
const std::string kLoginTarget = "/api/login?format=json";

using HeaderSet = std::vector<std::pair<std::string, std::string>>;

// Header lists are compared after sorting, so the order in which they were sent does not matter.
HeaderSet sorted(HeaderSet headers) {
    std::sort(headers.begin(), headers.end());
    return headers;
}

// The exact header set, so any extra or missing header fails. Content-Length follows the body, so
// a 63-byte body expects "63". User-Agent is expected only where the caller asks for it: here, the
// first request of a login, not the two-step or queue follow-ups.
HeaderSet expectedHeaders(const LauncherTest& test, const std::string& body, bool userAgent) {
    HeaderSet headers{{"Host", test.server.hostAndPort()},
                      {"Content-Length", std::to_string(body.size())},
                      {"Content-type", "application/x-www-form-urlencoded"},
                      {"Accept-Encoding", "identity"}};
    if (userAgent) {
        headers.emplace_back("User-Agent", "Quaylet/1.5.4 (linux2)");
    }
    return sorted(headers);
}

void expectLoginRequest(const LauncherTest& test, const RecordedRequest& request,
                        const std::string& body, bool userAgent) {
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, kLoginTarget);
    EXPECT_EQ(request.body, body);
    EXPECT_EQ(sorted(request.headers), expectedHeaders(test, body, userAgent));
}

// What the window sees after a successful login and a game that exits 0; the password is cleared
// only when the account was not remembered.
std::vector<Message> playedAndEnded(bool rememberMe) {
    std::vector<Message> after{status(text::GUI_PlayGameFarewell), bare(LAUNCHER_HIDE),
                               bare(LAUNCHER_SHOW), bare(LAUNCHER_ENABLE_CONTROLS)};
    if (!rememberMe) {
        after.push_back(bare(LAUNCHER_CLEAR_PASSWORD));
    }
    after.push_back(status(text::GUI_PlayAgain));
    return after;
}

TEST_F(LauncherTest, PasswordLoginSendsTheFormAndStartsTheGame) {
    scriptLogin({Reply::json(R"({"success": "true", "cookie": "c-1", "gameserver": "gs:7198"})")});
    LauncherRun run;
    // The password mixes characters that form encoding must escape (@, &, *, =, /, + and a
    // two-byte UTF-8 letter) with a space and ~.
    run.postCredentials("player one", "p@ss word&\xC3\xA9*=/+~", false);
    run.start();
    ASSERT_TRUE(run.stopAtCredentials());

    EXPECT_MESSAGES(run.messages(), concat({upToLogin(), playedAndEnded(false)}));
    const auto logins = loginRequests();
    ASSERT_EQ(logins.size(), 1u);
    // Space becomes +, each byte of the UTF-8 letter gets its own escape (%C3%A9), & becomes %26
    // so it cannot start a field, and ~ stays as it is; remember false is sent as
    // persistent=false.
    expectLoginRequest(*this, logins[0],
                       "username=player+one&password=p%40ss+word%26%C3%A9%2A%3D%2F%2B~"
                       "&persistent=false",
                       true);
    // Without remember, the engine sees no LKS_PERSISTCOOKIE at all.
    EXPECT_EQ(engineRecord(), game.path().string() + "\ncookie=c-1\nserver=gs:7198\n"
                                                     "persist=unset\n");
}

// A success reply with neither cookie nor gameserver: the launcher saves and passes on
// NoCookieGiven and NoServerGiven instead.
TEST_F(LauncherTest, DefaultsForAMissingCookieAndServer) {
    scriptLogin({Reply::json(R"({"success": "true"})")});
    LauncherRun run;
    run.postCredentials("player", "secret", true);
    run.start();
    ASSERT_TRUE(run.stopAtCredentials());
    EXPECT_MESSAGES(run.messages(),
                    concat({upToLogin(),
                            {record({std::int64_t{LAUNCHER_SAVE_USER}, "player", "NoCookieGiven"})},
                            playedAndEnded(true)}));
    EXPECT_EQ(loginRequests().at(0).body, "username=player&password=secret&persistent=true");
    EXPECT_NE(engineRecord().find("cookie=NoCookieGiven\nserver=NoServerGiven\npersist=1\n"),
              std::string::npos);
}

// What the window sees after (3, GUI_Authing) for each kind of reply, and where the launcher
// goes: back to the credentials prompt, or to Off.
struct ReplyCase {
    // name becomes the test suffix, and reply is what the account server sends for the single
    // login.
    const char* name;
    Reply reply;
    std::vector<Message> after;
    bool endsInOff;
};

// Failures name the case, not its bytes.
void PrintTo(const ReplyCase& c, std::ostream* out) {
    *out << c.name;
}

std::string non200(int status) {
    // For 500 this is "ERR002: " followed by ERR_Non200Resp with its {response} field filled as
    // "500".
    return "ERR002: " +
           text::fillNamed(text::ERR_Non200Resp, {{"response", std::to_string(status)}});
}

const std::string kErr006 = "ERR006: " + std::string(text::ERR_AccServerDown);
const std::string kErr001 = "ERR001: " + std::string(text::ERR_JSONParseError);
const Message kPrompt = status(text::PleaseEnterCredentials);
const Message kExit = bare(LAUNCHER_EXIT);

std::vector<ReplyCase> replyCases() {
    const Message invalid = error(text::ERR_InvalidLogin);
    const Message clear = bare(LAUNCHER_CLEAR_PASSWORD);
    // Failures to get any answer (503, a closed or reset connection, a garbled status line, a
    // stall) give ERR006 and lead back to the prompt, and other statuses give ERR002. A body that
    // cannot be read as JSON gives ERR001 and ends the run, even with status 400, as does a
    // partial or delayed reply without its token. Readable refusals clear the password; only the
    // string "true" counts as success, so a JSON boolean true is a refusal.
    return {
        {"Status503", Reply::json("{}", 503), {error(kErr006), kPrompt}, false},
        {"Status500", Reply::json("{}", 500), {error(non200(500)), kPrompt}, false},
        {"RedirectIsNotFollowed",
         Reply::redirect("/elsewhere"),
         {error(non200(302)), kPrompt},
         false},
        {"ClosedWithoutAnswer", Reply::closeWithoutAnswer(), {error(kErr006), kPrompt}, false},
        {"ResetWithoutAnswer", Reply::resetWithoutAnswer(), {error(kErr006), kPrompt}, false},
        {"NotAStatusLine", Reply::garbageStatusLine(), {error(kErr006), kPrompt}, false},
        {"SilentServerTimesOut", Reply::stall(30s), {error(kErr006), kPrompt}, false},
        {"StallAfterTheStatusLine",
         Reply::raw(statusLine(200) + "\r\n", 0s, 30s),
         {error(kErr006), kPrompt},
         false},
        {"HtmlWith200",
         Reply::text("<html>Maintenance</html>", 200, "text/html"),
         {error(kErr001), kExit},
         true},
        {"BodyBreaksOff",
         Reply::shortBody(R"({"success": "tr)", 400),
         {error(kErr001), kExit},
         true},
        // Far larger than any login reply: not read as one (whole, it would be an ERR005).
        {"OversizedReply",
         Reply::json(R"({"success": "partial", "banner": ")" +
                     std::string(std::size_t{1} << 20, 'x') + R"("})"),
         {error(kErr001), kExit},
         true},
        {"RefusedWithBanner",
         Reply::json(R"({"success": "false", "banner": "Banned, 100%"})"),
         {error("Banned, 100%"), clear, kPrompt},
         false},
        {"RefusedWithoutBanner",
         Reply::json(R"({"success": "false"})"),
         {invalid, clear, kPrompt},
         false},
        {"NoSuccessMember", Reply::json(R"({"cookie": "x"})"), {invalid, clear, kPrompt}, false},
        {"SuccessAsJsonBoolean",
         Reply::json(R"({"success": true, "cookie": "x"})"),
         {invalid, clear, kPrompt},
         false},
        {"UnknownSuccess",
         Reply::json(R"({"success": "maybe", "banner": "Hmm"})"),
         {error("Hmm"), clear, kPrompt},
         false},
        {"PartialWithoutToken",
         Reply::json(R"({"success": "partial", "banner": "Code?"})"),
         {error("ERR005: " + std::string(text::ERR_TFAWithoutToken)), kExit},
         true},
        {"DelayedWithoutToken",
         Reply::json(R"({"success": "delayed", "eta": 3})"),
         {status(text::fill(text::GUI_Queue, {"3"})),
          error("ERR007: " + std::string(text::ERR_DelayWithoutToken)), kExit},
         true},
    };
}

class LoginReply : public LauncherTest, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(LoginReply, IsReportedAndLeadsOn) {
    const ReplyCase& c = GetParam();
    scriptLogin({c.reply});
    LauncherRun run;
    // Long enough for any handshake on a loaded machine, short against the silent server.
    Timeouts shorter;
    // The 30-second stalls among the cases end as timeouts after these three seconds and are
    // reported as ERR006.
    shorter.login = 3s;
    installTimeouts(shorter);
    run.postCredentials("player", "secret", false);
    run.start();
    // A case that ends in Off must end the run without a failure.
    if (c.endsInOff) {
        ASSERT_TRUE(run.finish());
        EXPECT_FALSE(run.failure());
    } else {
        // The credentials were cleared: the launcher waits for the window again.
        ASSERT_TRUE(run.stopAtCredentials());
    }
    EXPECT_MESSAGES(run.messages(), concat({upToLogin(), c.after}));
    // Exactly one request per case: no failure leads to a second try.
    EXPECT_EQ(loginRequests().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Replies, LoginReply, ::testing::ValuesIn(replyCases()),
                         [](const ::testing::TestParamInfo<LoginReply::ParamType>& test) {
                             return std::string(test.param.name);
                         });

// A JSON array is not an object, so the launcher fails inside LoginResponse, the crash guard takes
// it, and nothing is posted after the authing status.
TEST_F(LauncherTest, AReplyThatIsNotAnObjectReachesTheCrashGuard) {
    scriptLogin({Reply::json(R"(["success", "true"])")});
    LauncherRun run;
    run.postCredentials("player", "secret", false);
    run.start();
    ASSERT_TRUE(run.finish());
    ASSERT_TRUE(run.failure());
    EXPECT_MESSAGES(run.messages(), upToLogin());
    EXPECT_EQ(run.launcher().state, "LoginResponse");
}

TEST_F(LauncherTest, ARefusedServerConnectionReachesTheCrashGuard) {
    auto inputs = LocalSettingsInputs{};
    inputs.everyRolePort = server.port();
    // No one listens on this port, so the login connection is refused.
    inputs.webPort = unusedLoopbackPort();
    inputs.gameDirectory = game.path();
    installLocalSettings(inputs);
    LauncherRun run;
    run.postCredentials("player", "secret", false);
    run.start();
    ASSERT_TRUE(run.finish());
    ASSERT_TRUE(run.failure());
    // The failure happens while sending, still in SubmitCredentials.
    EXPECT_EQ(run.launcher().state, "SubmitCredentials");
    // The crash report shows where the connection failed, down to our own frames.
    const std::string trace = failureTrace(run.failure());
    EXPECT_NE(trace.find("http.cpp\", line "), std::string::npos) << trace;
    EXPECT_NE(trace.find("launcher_login.cpp\", line "), std::string::npos) << trace;
}

struct TwoStepCase {
    const char* name;
    // typed is what the player enters in the two-step dialog; body is the second request's exact
    // body.
    const char* typed;
    const char* body;
};

void PrintTo(const TwoStepCase& c, std::ostream* out) {
    *out << c.name;
}

class TwoStepCode : public LauncherTest, public ::testing::WithParamInterface<TwoStepCase> {};

// An empty code is an answer like any other: sent as it is, never taken as a cancel.
TEST_P(TwoStepCode, IsSentWithTheTokenAndNoUserAgent) {
    // The first reply asks for a code with token tok/1; the string posted after the credentials is
    // the player's answer.
    scriptLogin(
        {Reply::json(R"({"success": "partial", "responseToken": "tok/1", "banner": "Code"})"),
         Reply::json(R"({"success": "true", "cookie": "c-2", "gameserver": "gs"})")});
    LauncherRun run;
    run.postCredentials("player", "secret", false);
    run.post(Message(Value(std::string(GetParam().typed))));
    run.start();
    ASSERT_TRUE(run.stopAtCredentials());

    // The dialog opens with an empty status and the server's banner; after the code, the authing
    // status shows again.
    EXPECT_MESSAGES(run.messages(),
                    concat({upToLogin(),
                            {status(""), record({std::int64_t{LAUNCHER_REQUEST_TFA}, "Code"}),
                             status(text::GUI_Authing)},
                            playedAndEnded(false)}));
    const auto logins = loginRequests();
    ASSERT_EQ(logins.size(), 2u);
    // The token's / is escaped as %2F and the code's space becomes +; the follow-up carries no
    // User-Agent.
    expectLoginRequest(*this, logins[1], GetParam().body, false);
}

INSTANTIATE_TEST_SUITE_P(Codes, TwoStepCode,
                         ::testing::Values(TwoStepCase{"Typed", "123 456",
                                                       "appToken=123+456&authToken=tok%2F1"},
                                           TwoStepCase{"Empty", "", "appToken=&authToken=tok%2F1"}),
                         [](const ::testing::TestParamInfo<TwoStepCode::ParamType>& test) {
                             return std::string(test.param.name);
                         });

// Message::none stands for the dialog closed without an answer. The dialog's banner is empty
// because the reply had none, and the prompt follows with no second request.
TEST_F(LauncherTest, CancelledTwoStepDialogWaitsForCredentialsAgain) {
    scriptLogin({Reply::json(R"({"success": "partial", "responseToken": "tok"})")});
    LauncherRun run;
    run.postCredentials("player", "secret", false);
    run.post(Message::none());
    run.start();
    ASSERT_TRUE(run.stopAtCredentials());
    // The empty prompt, no password clearing, and the launcher asks again.
    EXPECT_MESSAGES(
        run.messages(),
        concat({upToLogin(),
                {status(""), record({std::int64_t{LAUNCHER_REQUEST_TFA}, ""}), kPrompt}}));
    EXPECT_EQ(loginRequests().size(), 1u);
}

struct QueueCase {
    const char* eta; // the member's JSON text, or nullptr for none
    // shown is the number in the queue status, and waited is the pause expected before the
    // follow-up request.
    const char* shown;
    std::chrono::milliseconds waited;
};

class LoginQueue : public LauncherTest, public ::testing::WithParamInterface<QueueCase> {};

TEST_P(LoginQueue, ShowsAndWaitsTheWholeSeconds) {
    const QueueCase& c = GetParam();
    // For "12.7" this appends , "eta": 12.7 to the reply; with nullptr the member is left out.
    const std::string eta = c.eta ? std::string(", \"eta\": ") + c.eta : "";
    // The queue token "q 1" comes back form-encoded in the follow-up as queueToken=q+1.
    scriptLogin({Reply::json(R"({"success": "delayed", "queueToken": "q 1")" + eta + "}"),
                 Reply::json(R"({"success": "true", "cookie": "c", "gameserver": "gs"})")});
    LauncherRun run;
    run.postCredentials("player", "secret", false);
    run.start();
    ASSERT_TRUE(run.stopAtCredentials());

    EXPECT_MESSAGES(run.messages(), concat({upToLogin(),
                                            {status(text::fill(text::GUI_Queue, {c.shown}))},
                                            playedAndEnded(false)}));
    const auto sleeps = run.sleeps();
    // The pause only has to be among the recorded sleeps; its position is not checked.
    EXPECT_NE(std::find(sleeps.begin(), sleeps.end(), c.waited), sleeps.end());
    const auto logins = loginRequests();
    ASSERT_EQ(logins.size(), 2u);
    expectLoginRequest(*this, logins[1], "queueToken=q+1", false);
}

// 12.7 is cut to 12 for both display and wait, the string "30" counts as 30, and a missing eta
// gives 5; 0 and -4 are shown as they are but waited as 1 s.
INSTANTIATE_TEST_SUITE_P(Etas, LoginQueue,
                         ::testing::Values(QueueCase{"12.7", "12", 12s},
                                           QueueCase{"\"30\"", "30", 30s},
                                           QueueCase{nullptr, "5", 5s}, QueueCase{"0", "0", 1s},
                                           QueueCase{"-4", "-4", 1s}));

// A saved account logs in with its cookie only while the password box still holds that
// cookie; once the player types a password, the stale cookie is left alone.
TEST_F(LauncherTest, ASavedAccountLogsInWithItsCookieOrWithATypedPassword) {
    struct Case {
        const char* typed;
        const char* replyCookie;
        const char* sentBody;
        const char* engineSees;
    };
    // In the first case the typed text equals the saved cookie, so only cookie=cookie%2B1 is sent
    // and the engine gets the saved cookie rather than the reply's "other". In the second, a typed
    // password makes a normal form login and the engine gets the reply's fresh cookie.
    const Case cases[] = {
        {"cookie+1", "other", "cookie=cookie%2B1", "cookie=cookie+1\nserver=gs-9\n"},
        {"typed secret", "fresh", "username=saved+player&password=typed+secret&persistent=false",
         "cookie=fresh\nserver=gs-9\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        // The login is saved again and the requests cleared in each round, so each case starts
        // from the same store and counts only its own login.
        ASSERT_TRUE(save_login("saved player", "cookie+1"));
        server.clearRequests();
        scriptLogin({Reply::json(std::string(R"({"success": "true", "cookie": ")") + c.replyCookie +
                                 R"(", "gameserver": "gs-9"})")});
        LauncherRun run;
        run.postCredentials("saved player", c.typed, false);
        run.start();
        ASSERT_TRUE(run.stopAtCredentials());
        EXPECT_MESSAGES(run.messages(), concat({upToLogin(), playedAndEnded(false)}));
        const auto logins = loginRequests();
        ASSERT_EQ(logins.size(), 1u);
        expectLoginRequest(*this, logins[0], c.sentBody, true);
        EXPECT_NE(engineRecord().find(c.engineSees), std::string::npos);
    }
}

TEST_F(LauncherTest, SavedCookieLoginWithoutGameServerIsARefusal) {
    // The typed password equals the saved cookie, so this is a cookie login; a success without
    // gameserver is treated as a refusal.
    ASSERT_TRUE(save_login("saved", "cookie-1"));
    scriptLogin({Reply::json(R"({"success": "true"})")});
    LauncherRun run;
    run.postCredentials("saved", "cookie-1", true);
    run.start();
    ASSERT_TRUE(run.stopAtCredentials());
    // The password box keeps the saved cookie: no clearing message.
    EXPECT_MESSAGES(run.messages(),
                    concat({upToLogin(), {error(text::ERR_InvalidLogin), kPrompt}}));
}

} // namespace
} // namespace lks::testing
