// The demo service's login exchange, form decoding and mirror paths, and the demo engine's
// reading of its game server text, in-process.

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <unistd.h>

#include "codec/json.h"
#include "engine_session.h"
#include "faults.h"
#include "login_desk.h"
#include "mirror_files.h"

namespace lks::demo {
namespace {

namespace fs = std::filesystem;

// A non-200 status fails the expectation but does not stop the test, and the body is still parsed.
// The failure message shows the form that was sent.
Json post(LoginDesk& desk, const std::string& body) {
    const LoginReply reply = desk.handle(body);
    EXPECT_EQ(reply.status, 200) << body;
    return Json::parse(reply.body);
}

// Values are pasted in without encoding, so callers pass only characters that need none.
std::string passwordBody(const std::string& user, const std::string& password) {
    return "username=" + user + "&password=" + password + "&persistent=false";
}

// The cases show that malformed escapes ("100%", "%zz", the truncated "%4") pass through unchanged
// instead of failing. They also show that "+" becomes a space and that "%C3%A9" decodes to its two
// raw UTF-8 bytes.
TEST(DemoForm, DecodesAsTheLauncherEncodes) {
    const struct {
        const char* encoded;
        const char* decoded;
    } cases[] = {
        {"a+b", "a b"},
        {"%26%3D%2B%2F", "&=+/"},
        {"caf%C3%A9", "caf\xC3\xA9"},
        {"_.-~", "_.-~"},
        {"100%", "100%"},
        {"%zz", "%zz"},
        {"%4", "%4"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(formDecode(c.encoded), c.decoded) << c.encoded;
    }
    // The empty piece between "&&" yields no field, and "flag" with no "=" yields an empty value,
    // which leaves exactly three fields in their original order.
    const FormFields fields = parseForm("username=a%26b&password=p+w&&flag");
    ASSERT_EQ(fields.size(), 3u);
    EXPECT_EQ(fields[0], (std::pair<std::string, std::string>{"username", "a&b"}));
    EXPECT_EQ(fields[1], (std::pair<std::string, std::string>{"password", "p w"}));
    EXPECT_EQ(fields[2], (std::pair<std::string, std::string>{"flag", ""}));
}

// Two logins to the same account must get different cookies. The exit code in the game server text
// depends on the account: 0, 19 or 3.
TEST(DemoLogin, PlainAccountsAdmitWithAFreshCookieEachTime) {
    LoginDesk desk({});
    const Json first = post(desk, passwordBody("demo", "larkspire"));
    const Json second = post(desk, passwordBody("demo", "larkspire"));
    EXPECT_EQ(first["success"], "true");
    EXPECT_EQ(first["gameserver"], "localhost:7777?player=demo&exit=0");
    ASSERT_TRUE(first["cookie"].is_string());
    EXPECT_NE(first["cookie"], second["cookie"]);
    EXPECT_EQ(post(desk, passwordBody("forgetme", "larkspire"))["gameserver"],
              "localhost:7777?player=forgetme&exit=19");
    EXPECT_EQ(post(desk, passwordBody("crasher", "larkspire"))["gameserver"],
              "localhost:7777?player=crasher&exit=3");
}

// A wrong password refuses without a banner, while the banned account is refused with one. A form
// with no field the desk knows gets 400, not a 200 refusal.
TEST(DemoLogin, RefusalsWithAndWithoutBanner) {
    LoginDesk desk({});
    const Json wrong = post(desk, passwordBody("demo", "wrong"));
    EXPECT_EQ(wrong["success"], "false");
    EXPECT_FALSE(wrong.contains("banner"));
    EXPECT_EQ(post(desk, passwordBody("nobody", "larkspire"))["success"], "false");
    const Json banned = post(desk, passwordBody("banned", "larkspire"));
    EXPECT_EQ(banned["success"], "false");
    EXPECT_TRUE(banned["banner"].is_string());
    EXPECT_EQ(desk.handle("nothing=here").status, 400);
}

// The code's text must appear in the partial reply's banner. The same literal 246810 is later
// accepted with a fresh token, which shows it is a valid answer.
TEST(DemoLogin, TwoStepTokenIsSingleUse) {
    LoginDesk desk({});
    const Json partial = post(desk, passwordBody("twostep", "larkspire"));
    ASSERT_EQ(partial["success"], "partial");
    EXPECT_NE(partial["banner"].get<std::string>().find(kTwoStepCode), std::string::npos);
    const std::string token = partial["responseToken"];
    EXPECT_EQ(post(desk, "appToken=000000&authToken=" + token)["success"], "false");
    // The wrong answer used the token up: the right code no longer helps.
    EXPECT_EQ(post(desk, "appToken=246810&authToken=" + token)["success"], "false");

    // A new password login issues a new token, because the first one was spent.
    const std::string next = post(desk, passwordBody("twostep", "larkspire"))["responseToken"];
    const Json admitted = post(desk, "appToken=246810&authToken=" + next);
    EXPECT_EQ(admitted["success"], "true");
    EXPECT_EQ(admitted["gameserver"], "localhost:7777?player=twostep&exit=0");
}

// With queueSteps = 3, the login says eta 3, the first poll gives "2", the second gives "1", and
// the third admits. Each poll must send the token from the previous reply, and the first token is
// refused afterwards.
TEST(DemoLogin, QueueFallsThenAdmitsAndWantsTheNewestToken) {
    LoginDesk desk({.queueSteps = 3});
    Json reply = post(desk, passwordBody("queued", "larkspire"));
    ASSERT_EQ(reply["success"], "delayed");
    EXPECT_EQ(reply["eta"], 3);
    const std::string firstToken = reply["queueToken"];
    std::vector<std::string> etas;
    std::string token = firstToken;
    for (;;) {
        reply = post(desk, "queueToken=" + token);
        if (reply["success"] != "delayed") {
            break;
        }
        etas.push_back(reply["eta"]);
        token = reply["queueToken"];
    }
    EXPECT_EQ(etas, (std::vector<std::string>{"2", "1"}));
    EXPECT_EQ(reply["success"], "true");
    EXPECT_EQ(post(desk, "queueToken=" + firstToken)["success"], "false");
}

// The process id in the file name keeps concurrent test runs apart, and any leftover file is
// removed first. The inner scope destroys the first desk before the file is read.
TEST(DemoLogin, IssuedCookiesLogInAndOutliveTheService) {
    const fs::path cookieFile =
        fs::temp_directory_path() / ("lks-demo-cookies-" + std::to_string(getpid()));
    fs::remove(cookieFile);
    std::string cookie;
    {
        LoginDesk desk({.cookieFile = cookieFile});
        cookie = post(desk, passwordBody("forgetme", "larkspire"))["cookie"];
        const Json again = post(desk, "cookie=" + cookie);
        EXPECT_EQ(again["success"], "true");
        EXPECT_EQ(again["gameserver"], "localhost:7777?player=forgetme&exit=19");
        EXPECT_EQ(post(desk, "cookie=made-up")["success"], "false");
    }
    // The issued cookie's text must not occur anywhere in the stored file. The restarted desk
    // still admits the cookie, so what is stored is enough to recognise it.
    std::ifstream in(cookieFile);
    const std::string stored((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(stored.find(cookie), std::string::npos) << "only hashes are stored";
    LoginDesk restarted({.cookieFile = cookieFile});
    EXPECT_EQ(post(restarted, "cookie=" + cookie)["success"], "true");
    fs::remove(cookieFile);
}

// "escape" is a symlink inside the tree pointing at a file outside it, so a lexical check alone
// would not refuse it. A directory ("data"), an empty path, a backslash separator and a missing
// file are also refused.
TEST(DemoMirror, PathsStayInsideTheTree) {
    const fs::path root =
        fs::temp_directory_path() / ("lks-demo-mirror-" + std::to_string(getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "tree" / "data");
    std::ofstream(root / "tree" / "data" / "a.bin") << "a";
    std::ofstream(root / "secret.txt") << "s";
    fs::create_symlink(root / "secret.txt", root / "tree" / "escape");
    const fs::path tree = root / "tree";
    EXPECT_TRUE(resolveMirrorPath(tree, "data/a.bin"));
    for (const char* bad : {"../secret.txt", "data/../../secret.txt", "/etc/passwd", "escape",
                            "data", "", "data\\a.bin", "missing"}) {
        EXPECT_FALSE(resolveMirrorPath(tree, bad)) << bad;
    }
    fs::remove_all(root);
}

// Unknown names and "stall=" with an empty path are refused. manifest-fails-once is consumed by
// its first take, and a stall applies only to its exact path.
TEST(DemoFaults, NamesAndOneShotManifestFailure) {
    Faults faults;
    EXPECT_FALSE(faults.set("no-such-fault", true));
    EXPECT_FALSE(faults.set("stall=", true));
    EXPECT_TRUE(faults.set("manifest-fails-once", true));
    EXPECT_TRUE(faults.takeManifestFailure());
    EXPECT_FALSE(faults.takeManifestFailure());
    EXPECT_TRUE(faults.set("stall=/api/login", true));
    EXPECT_TRUE(faults.stalls("/api/login"));
    EXPECT_FALSE(faults.stalls("/api/mirrors"));
    EXPECT_EQ(faults.active(), (std::vector<std::string>{"stall=/api/login"}));
    faults.clear();
    EXPECT_TRUE(faults.active().empty());
}

// Query parameters may come in any order. A missing player becomes "unknown player", and an exit
// outside the accepted range (999 or -1) becomes 0. Without "?", the whole text is the address.
TEST(DemoEngine, ReadsPlayerAndExitCodeFromTheGameServer) {
    const struct {
        const char* server;
        const char* address;
        const char* player;
        int exitCode;
    } cases[] = {
        {"localhost:7777?player=demo&exit=0", "localhost:7777", "demo", 0},
        {"localhost:7777?exit=19&player=forgetme", "localhost:7777", "forgetme", 19},
        {"realm:1?exit=3", "realm:1", "unknown player", 3},
        {"NoServerGiven", "NoServerGiven", "unknown player", 0},
        {"h?exit=999", "h", "unknown player", 0},
        {"h?exit=-1", "h", "unknown player", 0},
    };
    for (const auto& c : cases) {
        EngineSession session;
        session.gameServer = c.server;
        parseGameServer(session);
        EXPECT_EQ(session.serverAddress, c.address) << c.server;
        EXPECT_EQ(session.player, c.player) << c.server;
        EXPECT_EQ(session.exitCode, c.exitCode) << c.server;
    }
}

// A hex SHA-1 is 40 characters, and an unset persist cookie is recorded as null rather than an
// empty string.
TEST(DemoEngine, RecordHoldsTheCookieHashNeverTheCookie) {
    EngineSession session;
    session.playCookie = "secret-cookie-value";
    session.gameServer = "localhost:7777?player=demo&exit=0";
    parseGameServer(session);
    const std::string record = sessionRecord(session);
    EXPECT_EQ(record.find("secret-cookie-value"), std::string::npos);
    const Json json = Json::parse(record);
    EXPECT_EQ(json["playCookieSha1"].get<std::string>().size(), 40u);
    EXPECT_TRUE(json["persistCookie"].is_null());
    EXPECT_EQ(cookieFingerprint(session).find("secret"), std::string::npos);
}

} // namespace
} // namespace lks::demo
