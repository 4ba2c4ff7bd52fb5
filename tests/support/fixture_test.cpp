// The fixtures other tests build on: mirrors with faults and local settings.

#include <fstream>

#include <gtest/gtest.h>

#include "config/settings.h"
#include "net/http.h"
#include "support/local_settings.h"
#include "support/static_files.h"
#include "support/temp_dir.h"
#include "support/test_https_server.h"
#include "support/test_pki.h"

namespace lks::testing {
namespace {

using namespace std::chrono_literals;

// Creates the parent folders first, then writes in binary mode so the bytes reach the file
// unchanged.
void writeFile(const std::filesystem::path& path, const std::string& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// Returns the error kind when get throws HttpError, and nullopt when the request completes,
// whatever its status.
std::optional<http::ErrorKind> failureOf(const std::string& url,
                                         const http::RequestOptions& options) {
    try {
        http::get(url, options);
    } catch (const http::HttpError& error) {
        return error.kind();
    }
    return std::nullopt;
}

TEST(StaticFilesTest, ServesFilesWithTheFaultsAskedFor) {
    TemporaryDirectory root;
    const std::string contents(3000, 'x');
    writeFile(root / "bin/engine.bz2", contents);
    TestHttpsServer server;
    StaticFiles mirror(server, "/patches/", root.path());
    // The stall is longer than the 1 s client timeout set below, so the Stall fault ends in a
    // Timeout error rather than a late body.
    mirror.setStallDuration(5s);
    http::RequestOptions options;
    options.caFile = TestPki::instance().caFile();
    options.timeout = 1s;
    const std::string url = mirror.baseUrl() + "bin/engine.bz2";
    EXPECT_EQ(mirror.baseUrl(), server.baseUrl() + "/patches/");

    const http::Response plain = http::get(url, options);
    EXPECT_EQ(plain.body, contents);
    EXPECT_EQ(plain.header("Content-Length"), "3000");

    mirror.setFault("bin/engine.bz2", FileFault::CorruptBytes);
    const http::Response corrupt = http::get(url, options);
    // CorruptBytes keeps the length but changes the content.
    EXPECT_EQ(corrupt.body.size(), contents.size());
    EXPECT_NE(corrupt.body, contents);

    mirror.setFault("bin/engine.bz2", FileFault::NoContentLength);
    const http::Response chunked = http::get(url, options);
    EXPECT_EQ(chunked.body, contents);
    // Without Content-Length the body must still arrive complete and unchanged.
    EXPECT_EQ(chunked.header("Content-Length"), std::nullopt);

    mirror.setFault("bin/engine.bz2", FileFault::NotFound);
    EXPECT_EQ(http::get(url, options).status, 404);
    mirror.setFault("bin/engine.bz2", FileFault::ServerError);
    EXPECT_EQ(http::get(url, options).status, 500);
    mirror.setFault("bin/engine.bz2", FileFault::ShortBody);
    // A body cut short of what was announced must be reported as BrokenBody, not accepted as a
    // shorter success.
    EXPECT_EQ(failureOf(url, options), http::ErrorKind::BrokenBody);
    mirror.setFault("bin/engine.bz2", FileFault::Stall);
    EXPECT_EQ(failureOf(url, options), http::ErrorKind::Timeout);

    mirror.clearFaults();
    EXPECT_EQ(http::get(url, options).body, contents);
    EXPECT_EQ(http::get(mirror.baseUrl() + "bin/missing.bz2", options).status, 404);
    // Encoded dot-dot segments must not reach outside the served root, and a directory path also
    // gives 404.
    EXPECT_EQ(http::get(mirror.baseUrl() + "bin/%2E%2E/%2E%2E/etc/passwd", options).status, 404);
    EXPECT_EQ(http::get(mirror.baseUrl() + "bin", options).status, 404);
    // Eight requests hit this exact path: plain, corrupt, no length, 404, 500, short, stall, and
    // the one after clearFaults. The missing, encoded and directory requests use other paths.
    EXPECT_EQ(server.requestCount("/patches/bin/engine.bz2"), 8u);
}

TEST(StaticFilesTest, ACountingServerCountsTheBodyBytesThatLeaveRangesIncluded) {
    TemporaryDirectory root;
    std::string contents(3000, 'x');
    contents[1000] = 'y';
    writeFile(root / "data.bz2", contents);
    TestHttpsServer server(
        ServerOptions{.keepAliveRequests = 100, .tcpNoDelay = true, .countBodyBytes = true});
    StaticFiles mirror(server, "/patches/", root.path());
    http::RequestOptions options;
    options.caFile = TestPki::instance().caFile();
    options.timeout = 5s;
    options.reuseConnection = true;
    for (int i = 0; i < 7; ++i) {
        EXPECT_EQ(http::get(mirror.baseUrl() + "data.bz2", options).body, contents);
    }
    // 7 × 3000 = 21000, since only body bytes are counted, not headers.
    EXPECT_EQ(server.bodyBytesSent(), 7u * 3000);

    options.rangeFrom = 1000;
    const http::Response part = http::get(mirror.baseUrl() + "data.bz2", options);
    EXPECT_EQ(part.status, 206);
    EXPECT_EQ(part.body, contents.substr(1000));
    // The range from 1000 sends the last 2000 of the 3000 bytes, bringing the total to 23000.
    EXPECT_EQ(server.bodyBytesSent(), 7u * 3000 + 2000);
}

TEST(LocalSettingsTest, PointsEveryRoleAtTheTestServersAndTrustsTheTestCa) {
    TemporaryDirectory game;
    TestHttpsServer everything;
    TestHttpsServer content;
    everything.reply("/news/launcher", Reply::text("news"));
    content.reply("/content/patchmanifest.txt", Reply::json("{}"));

    LocalSettingsInputs inputs;
    inputs.everyRolePort = everything.port();
    inputs.contentPort = content.port();
    inputs.gameDirectory = game.path();
    const Settings& s = installLocalSettings(inputs);

    // The returned reference is the very object settings() hands out.
    EXPECT_EQ(&s, &settings());
    EXPECT_EQ(s.newsUrl, everything.url("/news/launcher"));
    EXPECT_EQ(s.mirrorsUrl, everything.url("/api/mirrors"));
    EXPECT_EQ(s.fallbackMirror, everything.url("/patches/"));
    EXPECT_EQ(s.loginUrl, everything.url("/api/login?format=json"));
    // SSLConnection follows the web host, which falls back to the every-role port because webPort
    // is unset.
    EXPECT_EQ(s.SSLConnection, std::make_pair(std::string("localhost"), everything.port()));
    // The manifest and the backup mirror list follow contentPort, the only role given its own port
    // here.
    EXPECT_EQ(s.manifestUrl, content.url("/content/patchmanifest.txt"));
    EXPECT_EQ(s.backupMirrorsUrl, content.url("/mirrors.txt"));
    EXPECT_EQ(s.caFile, TestPki::instance().caFile());
    EXPECT_EQ(s.PatcherBaseDir, game.path().string());
    EXPECT_EQ(std::filesystem::path(s.UsernameStore), game.path() / ".users");

    // No caFile in the request: the installed default trust is the test CA.
    EXPECT_EQ(http::get(settings().newsUrl).body, "news");
    EXPECT_EQ(http::get(settings().manifestUrl).body, "{}");

    // The two-argument form puts every role, content included, on one server.
    installLocalSettings(everything, game.path());
    EXPECT_EQ(settings().manifestUrl, everything.url("/content/patchmanifest.txt"));
    // Resets the process-wide default trust so that tests run after this one do not start out
    // trusting the test CA.
    http::setDefaultCaFile("");
}

} // namespace
} // namespace lks::testing
