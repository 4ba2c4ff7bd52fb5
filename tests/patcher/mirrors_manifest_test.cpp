// FetchMirrors, FetchManifest and getPlatform against local HTTPS servers.

#include <gtest/gtest.h>

#include "patcher/Patcher.h"
#include "platform/console.h"
#include "support/local_settings.h"
#include "support/temp_dir.h"
#include "support/test_https_server.h"

namespace lks {
namespace {

using testing::Reply;

class FetchTest : public ::testing::Test {
protected:
    FetchTest() {
        testing::LocalSettingsInputs inputs;
        inputs.everyRolePort = download.port();
        inputs.webPort = web.port();
        inputs.contentPort = content.port();
        inputs.gameDirectory = game.path();
        config = testing::installLocalSettings(inputs);
        Timeouts shorter;
        // The chained assignment gives the primary mirror, backup mirror and manifest fetches the
        // same 1000 ms bound, so the ten-second stalled replies below fail within a second.
        shorter.primaryMirrors = shorter.backupMirrors = shorter.manifest =
            std::chrono::milliseconds(1000);
        installTimeouts(shorter);
        // Each test starts with an empty mirror list, so a fetch that throws can be seen to leave
        // MIRRORS() empty.
        setMirrorsForTesting({});
    }
    // The default timeouts are restored so that later tests in the same process do not inherit the
    // one-second bound.
    ~FetchTest() override { installTimeouts({}); }

    testing::TemporaryDirectory game;
    testing::TestHttpsServer web;
    testing::TestHttpsServer content;
    testing::TestHttpsServer download;
    Settings config;
    ScopedLineCapture lines;
};

const std::string kObtaining = "Obtaining available mirrors...";
const std::string kFallback = "Unable to obtain remote mirror list! Using local backup instead.";

// The primary list from /api/mirrors is kept in the order it came, not sorted, and the backup
// /mirrors.txt is never requested when the primary list is usable.
TEST_F(FetchTest, PrimaryListIsUsedInItsOrder) {
    web.reply("/api/mirrors", Reply::json(R"(["https://b.example/x", "https://a.example/"])"));
    FetchMirrors();
    EXPECT_EQ(lines.lines(),
              (std::vector<std::string>{kObtaining, "Obtained 2 mirrors from remote server."}));
    EXPECT_EQ(MIRRORS(), (std::vector<std::string>{"https://b.example/x", "https://a.example/"}));
    EXPECT_EQ(content.requestCount("/mirrors.txt"), 0u);
}

TEST_F(FetchTest, FailedOrEmptyPrimaryFallsBackToTheBackupList) {
    struct Case {
        const char* label;
        Reply primary;
        std::vector<std::string> expectedLines;
    };
    const std::string backupLine = "Obtained 2 mirrors from backup remote server.";
    // Only the empty but valid array prints a count of 0 from the primary server; a failed or
    // malformed reply goes straight to the backup line.
    const std::vector<Case> cases = {
        {"empty array",
         Reply::json("[]"),
         {kObtaining, "Obtained 0 mirrors from remote server.", backupLine}},
        {"stalled", Reply::stall(std::chrono::seconds(10)), {kObtaining, backupLine}},
        {"error status", Reply::withStatus(500), {kObtaining, backupLine}},
        {"not JSON", Reply::text("<html>"), {kObtaining, backupLine}},
        {"an object", Reply::json(R"({"mirrors": []})"), {kObtaining, backupLine}},
    };
    // The backup is served as plain text, yet its body is still read as a JSON array.
    content.reply("/mirrors.txt", Reply::text(R"(["https://m2/", "https://m1/"])"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Captured lines are cleared so each case compares only its own output; the mirror list is
        // not reset, so the final check holds because each fetch replaces it.
        lines.clear();
        web.reply("/api/mirrors", c.primary);
        FetchMirrors();
        EXPECT_EQ(lines.lines(), c.expectedLines);
        EXPECT_EQ(MIRRORS(), (std::vector<std::string>{"https://m2/", "https://m1/"}));
    }
}

TEST_F(FetchTest, BothSourcesFailingGiveTheBuiltInMirrorEveryTime) {
    web.reply("/api/mirrors", Reply::withStatus(404));
    content.reply("/mirrors.txt", Reply::json("[]"));
    // The second run shows the fallback mirror is not cached: the primary is asked again, which is
    // why it has two requests.
    for (int run = 0; run < 2; ++run) {
        lines.clear();
        FetchMirrors();
        EXPECT_EQ(lines.lines(),
                  (std::vector<std::string>{
                      kObtaining, "Obtained 0 mirrors from backup remote server.", kFallback}));
        EXPECT_EQ(MIRRORS(), std::vector<std::string>{config.fallbackMirror});
    }
    EXPECT_EQ(web.requestCount("/api/mirrors"), 2u);
}

TEST_F(FetchTest, EntriesThatAreNotAsciiStringsFailTheFetch) {
    // One entry with a non-ASCII character or a non-string value makes the whole fetch throw,
    // rather than dropping just that entry.
    for (const char* body :
         {R"(["https://ok/", "https://m\u00fcnchen/"])", R"(["https://ok/", 5])"}) {
        SCOPED_TRACE(body);
        web.reply("/api/mirrors", Reply::json(body));
        EXPECT_THROW(FetchMirrors(), std::runtime_error);
        EXPECT_TRUE(MIRRORS().empty());
    }
}

TEST_F(FetchTest, ManifestKeepsMemberOrderAndAcceptsUtf16) {
    const std::string text = R"({"zeta": {"hash": "1"}, "alpha": {"hash": "2"}, "mid": {}})";
    content.reply("/content/patchmanifest.txt", Reply::text(text));
    FetchManifest();
    ASSERT_TRUE(MANIFEST().has_value());
    std::vector<std::string> names;
    for (const auto& [name, entry] : MANIFEST()->items()) {
        names.push_back(name);
    }
    // Members keep their order in the document ("zeta" before "alpha"), not sorted order.
    EXPECT_EQ(names, (std::vector<std::string>{"zeta", "alpha", "mid"}));

    // A byte order mark FF FE followed by each ASCII byte and a zero byte is little-endian UTF-16;
    // for example, '{' becomes "{\0".
    std::string utf16 = "\xFF\xFE";
    for (const char c : std::string(R"({"x": {"hash": "3"}})")) {
        utf16 += c;
        utf16 += '\0';
    }
    content.reply("/content/patchmanifest.txt", Reply::text(utf16));
    FetchManifest();
    EXPECT_EQ((*MANIFEST())["x"]["hash"], "3");
    EXPECT_TRUE(lines.lines().empty());
}

TEST_F(FetchTest, ManifestFailuresReachTheCallerAndKeepTheOldManifest) {
    setManifestForTesting(Json{{"kept", Json::object()}});
    // A hundred thousand nested "patches" (about 1.2 MB) would overflow the stack of the
    // worker that copies them; a NUL would end the text early and hide what follows it.
    std::string deep;
    for (int i = 0; i < 100'000; ++i) {
        deep += R"({"patches":)";
    }
    // The nesting is 100,000 "patches" objects inside "a.bin", so 100,000 closing braces plus one
    // more keep the text balanced.
    deep = R"({"a.bin": )" + deep + "null" + std::string(100'000, '}') + "}";
    for (const Reply& reply :
         {Reply::withStatus(503), Reply::text("not json"), Reply::stall(std::chrono::seconds(10)),
          Reply::text(deep), Reply::text(std::string("{\"a\":{}}\0{\"b\":{}}", 17))}) {
        content.reply("/content/patchmanifest.txt", reply);
        EXPECT_ANY_THROW(FetchManifest());
        // Every failure leaves the manifest set before the loop in place.
        EXPECT_TRUE(MANIFEST()->contains("kept"));
    }
}

} // namespace
} // namespace lks
