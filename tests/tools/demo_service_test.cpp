// The demo service as the launcher and the scripts meet it: a separate process on free
// loopback ports, spoken to over HTTPS that trusts only the CA made for this test.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "codec/json.h"
#include "support/files.h"

namespace {

namespace fs = std::filesystem;
using lks::Json;
using lks::testing::readFile;

// Each value is an offset from the state file's portBase, e.g. Content talks to portBase + 3.
enum Port { Web = 0, Site = 1, Download = 2, Content = 3, Status = 4, Mirror2 = 5 };

// Polls every 20 ms. It returns false only when a check fails after the deadline has passed, so a
// condition that becomes true at the last moment still counts.
bool waitFor(const std::function<bool()>& condition, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// argv points into the caller's strings, which stay alive until execv copies them. execv does no
// PATH search, so arguments[0] must be a path. A failed exec ends the child with 127 without
// running any of the test program's cleanup.
pid_t spawn(const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    for (const auto& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        execv(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

// One service process serves every test in the suite. Its ports come from its state file, and
// faults and the request log are reset before each test.
class DemoServiceTest : public ::testing::Test {
protected:
    // The directory name carries the process id and is cleared first. The PKI script is given the
    // CA path, and later steps expect server.pem, server.key and ca.pem beside it in pki/.
    static void SetUpTestSuite() {
        dir_ = fs::temp_directory_path() / ("lks-demo-service-test-" + std::to_string(getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "mirror" / "data");
        const std::string pki =
            std::string(LKS_MAKE_PKI) + " " + (dir_ / "pki/ca.pem").string() + " >/dev/null";
        ASSERT_EQ(std::system(pki.c_str()), 0);
        // The body is 300 KiB of varying bytes, not zeros; e.g. i = 8 gives 8 * 7919 >> 3 = 7919,
        // whose low byte is 239. This gives the corruption test a byte-by-byte comparison with
        // real content.
        std::string big(300 * 1024, '\0');
        for (std::size_t i = 0; i < big.size(); ++i) {
            big[i] = static_cast<char>((i * 7919) >> 3);
        }
        std::ofstream(dir_ / "mirror" / "data" / "big.bin", std::ios::binary) << big;
        std::ofstream(dir_ / "secret.txt") << "outside the mirror";
        std::ofstream(dir_ / "manifest.txt") << R"({"data/big.bin": {"hash": "x"}})";
        // The state file's appearance means the service is ready and has written its ports. Up to
        // 20 seconds is allowed.
        pid_ = spawn(serviceArguments(dir_ / "state.json"));
        ASSERT_TRUE(
            waitFor([] { return fs::exists(dir_ / "state.json"); }, std::chrono::seconds(20)));
        state_ = Json::parse(readFile(dir_ / "state.json"));
    }

    // A clean stop after SIGTERM must exit with status 0 and remove the state file.
    static void TearDownTestSuite() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status = 0;
            waitpid(pid_, &status, 0);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
            EXPECT_FALSE(fs::exists(dir_ / "state.json")) << "removed on a clean stop";
        }
        fs::remove_all(dir_);
    }

    // Port base 0 lets the service choose free ports, and the state file reports the base it used.
    // The executable path comes first because spawn hands it to execv.
    static std::vector<std::string> serviceArguments(const fs::path& stateFile) {
        return {LKS_DEMO_SERVICE_EXE,
                "--port-base",
                "0",
                "--cert",
                (dir_ / "pki/server.pem").string(),
                "--key",
                (dir_ / "pki/server.key").string(),
                "--mirror-dir",
                (dir_ / "mirror").string(),
                "--manifest",
                (dir_ / "manifest.txt").string(),
                "--state-file",
                stateFile.string(),
                "--cookie-file",
                (dir_ / "cookies.txt").string(),
                "--quiet"};
    }

    // Resetting before every test keeps faults and logged requests from earlier tests out of this
    // one. The request-log test depends on the login being its first entry.
    void SetUp() override { ASSERT_EQ(post(Status, "/control/reset", "")->status, 200); }

    // A new client per call, trusting only the test CA, with verification on and a 10 second read
    // timeout.
    static std::unique_ptr<httplib::SSLClient> client(Port port) {
        auto result = std::make_unique<httplib::SSLClient>(
            "localhost", state_["portBase"].get<int>() + static_cast<int>(port));
        result->set_ca_cert_path((dir_ / "pki/ca.pem").string().c_str());
        result->enable_server_certificate_verification(true);
        result->set_read_timeout(10, 0);
        return result;
    }
    static httplib::Result get(Port port, const std::string& path) {
        return client(port)->Get(path.c_str());
    }
    static httplib::Result post(Port port, const std::string& path, const std::string& body) {
        return client(port)->Post(path.c_str(), body, "application/x-www-form-urlencoded");
    }
    // ASSERT inside this helper ends only the helper, so callers go on after a failed switch.
    static void setFault(const std::string& query) {
        ASSERT_EQ(post(Status, "/control/fault?" + query, "")->status, 200) << query;
    }
    static Json login(const std::string& body) {
        const auto result = post(Web, "/api/login?format=json", body);
        EXPECT_TRUE(result);
        EXPECT_EQ(result->status, 200);
        return Json::parse(result->body);
    }

    static inline fs::path dir_;
    static inline pid_t pid_ = -1;
    static inline Json state_;
};

// The first mirror is the Download port, base + 2, under /patches/.
TEST_F(DemoServiceTest, StateFileNamesEveryPortAndTheMirrors) {
    const int base = state_["portBase"];
    EXPECT_EQ(state_["pid"], pid_);
    EXPECT_EQ(state_["ports"]["web"], base);
    EXPECT_EQ(state_["ports"]["mirror2"], base + 5);
    EXPECT_EQ(state_["mirrors"][0], "https://localhost:" + std::to_string(base + 2) + "/patches/");
}

// The main list and its backup on the content port must both be two-string JSON arrays.
TEST_F(DemoServiceTest, EveryRoleAnswersInItsFormat) {
    for (const auto& [port, path] : {std::pair{Web, "/api/mirrors"}, {Content, "/mirrors.txt"}}) {
        const auto result = get(port, path);
        ASSERT_TRUE(result) << path;
        const Json list = Json::parse(result->body);
        ASSERT_EQ(list.size(), 2u) << path;
        EXPECT_TRUE(list[0].is_string() && list[1].is_string());
    }
    EXPECT_EQ(get(Content, "/content/patchmanifest.txt")->body, readFile(dir_ / "manifest.txt"));
    for (const char* os : {"windows", "linux", "mac"}) {
        const Json info =
            Json::parse(get(Download, std::string("/launcher/") + os + "/lks_launcher.json")->body);
        EXPECT_EQ(info[0]["version"], "1.5.4");
        EXPECT_TRUE(info[0]["update"].is_string());
    }
    EXPECT_NE(get(Download, "/launcher/windows/appcast.xml")->body.find("<rss"), std::string::npos);
    EXPECT_EQ(get(Web, "/")->status, 200);
    EXPECT_EQ(get(Status, "/status")->status, 200);
}

TEST_F(DemoServiceTest, NewsLinksAndAssetsAreRootRelativeAndServed) {
    const std::string news = get(Site, "/news/launcher")->body;
    // The capture takes root-relative paths after href=" or url(' that begin with /news or
    // /assets. "/newsletter" also begins with "/news", so it is fetched as well and must answer
    // 200.
    const std::regex reference(R"re((?:href="|url\(')(/(?:news|assets)[^"']*))re");
    int found = 0;
    for (std::sregex_iterator it(news.begin(), news.end(), reference), end; it != end; ++it) {
        const std::string path = (*it)[1];
        EXPECT_EQ(get(Site, path)->status, 200) << path;
        ++found;
    }
    EXPECT_GE(found, 4);
    EXPECT_NE(news.find("href=\"/newsletter\""), std::string::npos);
    EXPECT_EQ(get(Site, "/news/no-such-post")->status, 404);
}

// Both mirror ports serve the same tree. The ".." escape, whether literal or percent-encoded as
// %2e%2e, must give 404. Content-Length must be 307200.
TEST_F(DemoServiceTest, MirrorsServeTheTreeAndNothingOutsideIt) {
    const std::string expected = readFile(dir_ / "mirror/data/big.bin");
    for (const Port port : {Download, Mirror2}) {
        const auto result = get(port, "/patches/data/big.bin");
        ASSERT_TRUE(result);
        EXPECT_EQ(result->body, expected);
        EXPECT_EQ(result->get_header_value("Content-Length"), std::to_string(expected.size()));
        EXPECT_EQ(get(port, "/patches/../secret.txt")->status, 404);
        EXPECT_EQ(get(port, "/patches/%2e%2e/secret.txt")->status, 404);
        EXPECT_EQ(get(port, "/patches/data/missing.bin")->status, 404);
    }
}

// The cookie from a persistent login must log in again to the same game server.
TEST_F(DemoServiceTest, LoginExchangeAndCookieLoginOverHttps) {
    const Json admitted = login("username=demo&password=larkspire&persistent=true");
    ASSERT_EQ(admitted["success"], "true");
    const Json again = login("cookie=" + admitted["cookie"].get<std::string>());
    EXPECT_EQ(again["success"], "true");
    EXPECT_EQ(again["gameserver"], admitted["gameserver"]);
    EXPECT_EQ(login("username=banned&password=larkspire&persistent=false")["success"], "false");
}

// Faults accumulate within the test. By the end, corrupt-mirror is switched off and
// manifest-fails-once is used up by its first request, leaving exactly mirrors-500,
// no-content-length and login-503.
TEST_F(DemoServiceTest, FaultsSwitchedWhileRunning) {
    const std::string expected = readFile(dir_ / "mirror/data/big.bin");

    setFault("name=mirrors-500&on=1");
    EXPECT_EQ(get(Web, "/api/mirrors")->status, 500);
    EXPECT_EQ(get(Content, "/mirrors.txt")->status, 200) << "the backup list still answers";

    setFault("name=corrupt-mirror&on=1");
    const std::string corrupted = get(Download, "/patches/data/big.bin")->body;
    ASSERT_EQ(corrupted.size(), expected.size());
    int differing = 0;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        differing += corrupted[i] != expected[i];
    }
    // The corruption changes exactly one byte and keeps the length.
    EXPECT_EQ(differing, 1);
    EXPECT_EQ(get(Mirror2, "/patches/data/big.bin")->body, expected) << "second mirror is sound";

    setFault("name=corrupt-mirror&on=0");
    setFault("name=no-content-length&on=1");
    // With no-content-length on, the body must still arrive complete without that header.
    const auto chunked = get(Download, "/patches/data/big.bin");
    EXPECT_FALSE(chunked->has_header("Content-Length"));
    EXPECT_EQ(chunked->body, expected);

    setFault("name=manifest-fails-once&on=1");
    EXPECT_EQ(get(Content, "/content/patchmanifest.txt")->status, 500);
    EXPECT_EQ(get(Content, "/content/patchmanifest.txt")->status, 200);

    setFault("name=login-503&on=1");
    EXPECT_EQ(post(Web, "/api/login?format=json", "username=demo&password=larkspire")->status, 503);

    EXPECT_EQ(post(Status, "/control/fault?name=no-such-fault&on=1", "")->status, 400);
    const Json active = Json::parse(get(Status, "/control/faults")->body);
    EXPECT_EQ(active, Json::parse(R"(["mirrors-500","no-content-length","login-503"])"));
}

// The held request fails after its 1 second read timeout while other paths still answer. The
// thread lifts the stall after 300 ms, during the next request's 10 second wait, so that request
// gets 200.
TEST_F(DemoServiceTest, StalledPathHoldsItsRequestsUntilLifted) {
    setFault("name=stall&path=/content/patchmanifest.txt&on=1");
    auto held = client(Content);
    held->set_read_timeout(1, 0);
    EXPECT_FALSE(held->Get("/content/patchmanifest.txt"));
    EXPECT_EQ(get(Content, "/mirrors.txt")->status, 200) << "other paths are not held";

    std::thread lift([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        setFault("name=stall&path=/content/patchmanifest.txt&on=0");
    });
    EXPECT_EQ(get(Content, "/content/patchmanifest.txt")->status, 200);
    lift.join();
}

// Because SetUp cleared the log, the login is its first entry. The dump must not contain the
// password.
TEST_F(DemoServiceTest, RequestLogNamesRoleAndPathOnly) {
    login("username=demo&password=larkspire&persistent=false");
    get(Mirror2, "/patches/data/big.bin");
    const Json log = Json::parse(get(Status, "/control/requests")->body);
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log[0]["role"], "web");
    EXPECT_EQ(log[0]["path"], "/api/login");
    EXPECT_EQ(log[1]["role"], "mirror2");
    EXPECT_EQ(log.dump().find("larkspire"), std::string::npos);
}

// The intermediate child starts the service, waits for its state file, and exits without waiting
// for it. _exit skips the test framework's cleanup in that child. The service must notice that its
// parent ended and remove its state file.
TEST_F(DemoServiceTest, StopsByItselfWhenItsParentEnds) {
    const fs::path stateFile = dir_ / "orphan-state.json";
    const pid_t parent = fork();
    if (parent == 0) {
        spawn(serviceArguments(stateFile));
        waitFor([&] { return fs::exists(stateFile); }, std::chrono::seconds(20));
        _exit(0);
    }
    int status = 0;
    waitpid(parent, &status, 0);
    ASSERT_TRUE(fs::exists(stateFile));
    EXPECT_TRUE(waitFor([&] { return !fs::exists(stateFile); }, std::chrono::seconds(20)))
        << "the service outlived the process that started it";
}

// Each bad argument must end the process with status 2. 70000 is above the largest TCP port,
// 65535.
TEST_F(DemoServiceTest, RejectsUnknownOptionsAndFaults) {
    for (const auto& extra : {std::vector<std::string>{"--fault", "bogus"},
                              std::vector<std::string>{"--port-base", "70000"},
                              std::vector<std::string>{"--no-such-option"}}) {
        std::vector<std::string> arguments = {LKS_DEMO_SERVICE_EXE};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        const pid_t pid = spawn(arguments);
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << extra[0];
    }
}

} // namespace

namespace {

// Each run appends one line to record.jsonl, so three runs give three lines in case order.
TEST(DemoEngineProcess, RecordsItsEnvironmentAndExitsWithTheAccountsCode) {
    const fs::path dir =
        fs::temp_directory_path() / ("lks-demo-engine-test-" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const fs::path record = dir / "record.jsonl";
    const struct {
        const char* server;
        const char* persist;
        int exitCode;
    } cases[] = {
        {"localhost:7777?player=demo&exit=0", "1", 0},
        {"localhost:7777?player=forgetme&exit=19", nullptr, 19},
        {"localhost:7777?player=crasher&exit=3", nullptr, 3},
    };
    for (const auto& c : cases) {
        // env -u drops any display and any inherited LKS_PERSISTCOOKIE, so only the case that sets
        // it has one. cd makes the record's cwd comparable with the canonical directory.
        std::string command = "cd '" + dir.string() +
                              "' && env -u DISPLAY -u WAYLAND_DISPLAY -u LKS_PERSISTCOOKIE "
                              "LKS_ENGINE_CONSOLE=1 LKS_ENGINE_AUTOCLOSE=0 LKS_ENGINE_RECORD='" +
                              record.string() + "' LKS_PLAYCOOKIE=cookie-value LKS_GAMESERVER='" +
                              c.server + "' ";
        if (c.persist) {
            command += std::string("LKS_PERSISTCOOKIE=") + c.persist + " ";
        }
        command +=
            std::string("'") + LKS_DEMO_ENGINE_EXE + "' > '" + (dir / "out.txt").string() + "'";
        // On POSIX, std::system returns a wait status, so WIFEXITED and WEXITSTATUS read the
        // engine's own exit code.
        const int status = std::system(command.c_str());
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), c.exitCode) << c.server;
        // Neither the engine's output nor its record may contain the play cookie's text.
        EXPECT_EQ(readFile(dir / "out.txt").find("cookie-value"), std::string::npos);
    }
    std::ifstream in(record);
    std::vector<Json> lines;
    for (std::string line; std::getline(in, line);) {
        lines.push_back(Json::parse(line));
    }
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(fs::path(lines[0]["cwd"].get<std::string>()), fs::canonical(dir));
    EXPECT_EQ(lines[0]["persistCookie"], "1");
    EXPECT_TRUE(lines[1]["persistCookie"].is_null());
    EXPECT_EQ(lines[1]["player"], "forgetme");
    EXPECT_EQ(lines[2]["exitCode"], 3);
    EXPECT_EQ(readFile(record).find("cookie-value"), std::string::npos);
    fs::remove_all(dir);
}

} // namespace
