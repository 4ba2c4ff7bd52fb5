// Many downloads in flight at once on the transfer engine: over one HTTP/2 connection where
// the mirror speaks it, over a few HTTP/1.1 connections where it does not, with cut, stalled
// and slow transfers among healthy ones, and under one rate limit for all of them. The
// HTTP/2 mirror is Debian's nginx (the in-process server speaks only HTTP/1.1); connections
// are counted in its access log.

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/settings.h"
#include "net/transferengine.h"
#include "patcher/Patcher.h"
#include "patcher/downloadmeter.h"
#include "patcher_fixture.h"
#include "platform/console.h"
#include "support/files.h"
#include "support/nginx_mirror.h"

namespace lks {
namespace {

using testing::FileFault;
using testing::MirrorFixture;
using testing::NginxMirror;
using testing::NginxOptions;
using testing::readFile;

struct Published {
    std::string name;
    std::string contents;
};

// Publishes count files on every mirror of the fixture and makes them the manifest.
std::vector<Published> publishRelease(MirrorFixture& mirrors, int count, std::size_t size) {
    std::vector<Published> files;
    Json manifest = Json::object();
    for (int i = 0; i < count; ++i) {
        // A space and a "#" in the name: the address must still name the file.
        Published file{"many/file #" + std::to_string(i) + ".bin",
                       testing::incompressibleBytes(size, 31u + static_cast<std::uint32_t>(i))};
        const auto hashes = mirrors.publish(file.name, file.contents);
        manifest[file.name] =
            Json{{"hash", hashes.hash}, {"dl", file.name + ".bz2"}, {"compHash", hashes.compHash}};
        files.push_back(std::move(file));
    }
    setManifestForTesting(manifest);
    return files;
}

void expectInstalled(const MirrorFixture& mirrors, const std::vector<Published>& files) {
    for (const Published& file : files) {
        EXPECT_EQ(readFile(mirrors.game() / file.name), file.contents) << file.name;
    }
}

class ManyFilesInFlight : public ::testing::Test {
protected:
    ~ManyFilesInFlight() override {
        setManifestForTesting(std::nullopt);
        installTimeouts({});
    }

    MirrorFixture mirrors{1};
    ScopedLineCapture lines;
};

// More files than the run keeps under way, each held back by the mirror's rate so that they
// overlap: one connection carries them all, many at once, far more than c + c // 2.
TEST_F(ManyFilesInFlight, OneHttp2ConnectionCarriesThemAll) {
    const auto files = publishRelease(mirrors, static_cast<int>(kFilesInFlight) + 8, 40'000);
    NginxMirror mirror(mirrors.mirrorRoot(0), NginxOptions{true, 80'000});
    setMirrorsForTesting({mirror.baseUrl()});

    const PatchSummary summary = Patch(nullptr, nullptr);

    EXPECT_TRUE(summary.succeeded()) << notUpToDateLine(summary);
    expectInstalled(mirrors, files);
    const auto requests = mirror.requests();
    ASSERT_EQ(requests.size(), files.size());
    for (const auto& request : requests) {
        EXPECT_EQ(request.protocol, "HTTP/2.0") << request.uri;
        EXPECT_EQ(request.status, 200) << request.uri;
    }
    EXPECT_EQ(mirror.connections(), 1u);
    EXPECT_GE(mirror.mostAtOnce(), kFilesInFlight / 2) << "requests were not in flight together";
}

// A mirror that offers only HTTP/1.1 gets a few connections at once, and each carries one
// request at a time; more than a handful is impolite, one alone would leave the line idle.
TEST_F(ManyFilesInFlight, AnHttp11MirrorGetsAtMostAFewConnections) {
    const auto files = publishRelease(mirrors, 30, 40'000);
    NginxMirror mirror(mirrors.mirrorRoot(0), NginxOptions{false, 80'000});
    setMirrorsForTesting({mirror.baseUrl()});

    const PatchSummary summary = Patch(nullptr, nullptr);

    EXPECT_TRUE(summary.succeeded()) << notUpToDateLine(summary);
    expectInstalled(mirrors, files);
    for (const auto& request : mirror.requests()) {
        EXPECT_EQ(request.protocol, "HTTP/1.1") << request.uri;
    }
    // The log cannot bound the requests at once: nginx writes a line after the reply's last
    // byte left, when the next request on that connection may already have come in.
    const auto bound = static_cast<std::size_t>(http::kConnectionsPerHost);
    EXPECT_LE(mirror.connections(), bound);
    EXPECT_GE(mirror.mostAtOnce(), bound - 1) << "the connections were not used together";
}

// Cut, stalled, corrupted and slow transfers in flight together with healthy ones: each
// faulty file leaves exactly its own mirror line, falls back to the second mirror (a cut copy
// goes on there from its last byte), and every file ends correct.
TEST_F(ManyFilesInFlight, CutStalledAndSlowTransfersBesideHealthyOnesEachEndCorrect) {
    MirrorFixture two(2);
    const auto files = publishRelease(two, 24, 60'000);
    Timeouts shorter;
    shorter.downloadStall = std::chrono::milliseconds(1500);
    installTimeouts(shorter);
    testing::StaticFiles& first = two.mirror(0);
    first.setStallDuration(std::chrono::seconds(20));
    first.setCutSeed(7);
    const FileFault faults[] = {FileFault::CutAtRandomByte, FileFault::Stall, FileFault::ShortBody,
                                FileFault::CorruptBytes, FileFault::Reset};
    std::vector<std::string> faulty;
    for (std::size_t i = 0; i < files.size(); i += 3) {
        first.setFault(files[i].name + ".bz2", faults[(i / 3) % std::size(faults)]);
        faulty.push_back(files[i].name);
    }
    // The healthy ones arrive slowly from the first mirror, so all are under way at once.
    first.setRate(150'000);
    setMirrorsForTesting(two.mirrorUrls());

    const PatchSummary summary = Patch(nullptr, nullptr);

    EXPECT_TRUE(summary.succeeded()) << notUpToDateLine(summary);
    expectInstalled(two, files);
    const auto got = lines.lines();
    EXPECT_EQ(std::count(got.begin(), got.end(), "File did not exist, downloading fresh..."),
              static_cast<long>(files.size()));
    std::vector<std::string> mirrorLines;
    for (const std::string& line : got) {
        if (line.find("failed integrity checks") != std::string::npos) {
            EXPECT_EQ(line.rfind("Mirror " + two.mirrorUrls()[0] + " failed", 0), 0u) << line;
            mirrorLines.push_back(line);
        }
    }
    EXPECT_EQ(mirrorLines.size(), faulty.size()) << ::testing::PrintToString(got);
}

// One limit for every transfer together, also from a mirror that speaks HTTP/2: under a limit
// the transfers take connections of their own (a paused stream would not hold the mirror back),
// a few at once as from a mirror that speaks only HTTP/1.1.
TEST_F(ManyFilesInFlight, TheRateLimitHoldsOverAllTransfersTogether) {
    const auto files = publishRelease(mirrors, 24, 100'000);
    NginxMirror mirror(mirrors.mirrorRoot(0), NginxOptions{true, 0});
    setMirrorsForTesting({mirror.baseUrl()});
    constexpr std::uint64_t kLimit = 1'000'000;
    const auto [summary, seconds, received] = testing::patchAtChosenRate(kLimit);

    EXPECT_TRUE(summary.succeeded()) << notUpToDateLine(summary);
    expectInstalled(mirrors, files);
    for (const auto& request : mirror.requests()) {
        EXPECT_EQ(request.protocol, "HTTP/1.1") << request.uri;
    }
    EXPECT_LE(mirror.connections(), static_cast<std::size_t>(http::kConnectionsPerHost));
    EXPECT_GT(received, 2'000'000u);
    // The limiter's bursts are part of the budget: a quarter of a second's credit at the start,
    // and pieces may run a quarter of a second ahead of the pace at the end. Two dozen
    // transfers at once use both to the full, where a few one after another rarely do.
    const double rate = static_cast<double>(received) / seconds;
    EXPECT_LE(rate, 1.10 * static_cast<double>(kLimit) + static_cast<double>(kLimit) / 2 / seconds)
        << received << " bytes in " << seconds << " s";
}

} // namespace
} // namespace lks
