// Downloads as a player's network meets them: kept connections, mirrors that close them,
// copies cut off halfway, mirrors that ignore Range requests, a rate limit, and the speed and
// time-left text of the progress bar.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "config/settings.h"
#include "patcher/ManagedFile.h"
#include "patcher/Patcher.h"
#include "patcher/cpuslots.h"
#include "patcher/downloadmeter.h"
#include "patcher/freshdownload.h"
#include "patcher/progresstext.h"
#include "patcher_fixture.h"
#include "platform/console.h"
#include "support/files.h"

namespace lks {
namespace {

using testing::FileFault;
using testing::MirrorFixture;
using testing::readFile;
using testing::sampleBytes;

struct Published {
    std::string name;
    std::string contents;
    testing::PublishedFile hashes;
};

std::vector<Published> publishFiles(MirrorFixture& mirrors, int count, std::size_t size) {
    std::vector<Published> files;
    for (int i = 0; i < count; ++i) {
        Published file{"data/file " + std::to_string(i) + ".bin",
                       sampleBytes(size, static_cast<unsigned>(i) + 40),
                       {}};
        file.hashes = mirrors.publish(file.name, file.contents);
        files.push_back(std::move(file));
    }
    return files;
}

ManagedFile managed(const MirrorFixture& mirrors, const Published& file) {
    return ManagedFile(file.name, mirrors.game().string(), file.hashes.hash, file.hashes.compHash,
                       file.name + ".bz2");
}

std::set<int> clientPorts(const MirrorFixture& mirrors) {
    std::set<int> ports;
    for (const auto& request : const_cast<MirrorFixture&>(mirrors).server().requests()) {
        ports.insert(request.remotePort);
    }
    return ports;
}

TEST(KeptConnections, OneConnectionServesSeveralFiles) {
    MirrorFixture mirrors(1);
    mirrors.server().setKeepAlive(100, std::chrono::seconds(2));
    const auto files = publishFiles(mirrors, 5, 30'000);
    ScopedLineCapture lines;
    for (const Published& file : files) {
        EXPECT_TRUE(managed(mirrors, file).update(mirrors.mirrorUrls()));
        EXPECT_EQ(readFile(mirrors.game() / file.name), file.contents);
    }
    EXPECT_EQ(mirrors.server().requests().size(), 5u);
    EXPECT_EQ(clientPorts(mirrors).size(), 1u) << "every file opened a connection of its own";
}

TEST(KeptConnections, MirrorsThatCloseConnectionsStillServeEveryFile) {
    struct Case {
        const char* what;
        std::size_t requestsPerConnection;
        std::chrono::milliseconds pauseBetweenFiles;
        std::size_t connections;
    };
    for (const Case& c : {Case{"one request per connection", 1, std::chrono::milliseconds(0), 3},
                          Case{"idle connections closed after a second", 100,
                               std::chrono::milliseconds(2500), 3}}) {
        SCOPED_TRACE(c.what);
        MirrorFixture mirrors(1);
        mirrors.server().setKeepAlive(c.requestsPerConnection, std::chrono::seconds(1));
        const auto files = publishFiles(mirrors, 3, 20'000);
        ScopedLineCapture lines;
        for (const Published& file : files) {
            EXPECT_TRUE(managed(mirrors, file).update(mirrors.mirrorUrls()));
            EXPECT_EQ(readFile(mirrors.game() / file.name), file.contents);
            std::this_thread::sleep_for(c.pauseBetweenFiles);
        }
        EXPECT_EQ(clientPorts(mirrors).size(), c.connections);
        for (const std::string& line : lines.lines()) {
            EXPECT_EQ(line.find("failed integrity checks"), std::string::npos) << line;
        }
    }
}

TEST(ResumedDownloads, ACutCopyGoesOnFromItsLastByteOrFromTheStart) {
    enum class Answer { Part, Whole, NotSatisfiable };
    struct Case {
        const char* what;
        FileFault secondMirror;
        Answer answer;
    };
    for (const Case& c :
         {Case{"a mirror that sends the part asked for", FileFault::None, Answer::Part},
          Case{"a mirror that ignores Range", FileFault::IgnoresRange, Answer::Whole},
          Case{"a mirror that answers 416 to the Range", FileFault::RangeNotSatisfiable,
               Answer::NotSatisfiable}}) {
        SCOPED_TRACE(c.what);
        MirrorFixture mirrors(2);
        const auto files = publishFiles(mirrors, 1, 600'000);
        const Published& file = files.front();
        mirrors.mirror(0).setFault(file.name + ".bz2", FileFault::ShortBody);
        mirrors.mirror(1).setFault(file.name + ".bz2", c.secondMirror);
        ScopedLineCapture lines;
        const std::uint64_t before = downloadMeter().totalBytes();
        EXPECT_TRUE(managed(mirrors, file).update(mirrors.mirrorUrls()));
        const std::uint64_t received = downloadMeter().totalBytes() - before;
        EXPECT_TRUE(readFile(mirrors.game() / file.name) == file.contents);
        const std::size_t whole =
            std::filesystem::file_size(mirrors.mirrorRoot(0) / (file.name + ".bz2"));
        const std::size_t half = whole / 2;
        const auto requests = mirrors.server().requests();
        std::vector<std::optional<std::string>> ranges;
        for (const auto& request : requests) {
            ranges.push_back(request.header("Range"));
        }
        const std::string resumeRange = "bytes=" + std::to_string(half) + "-";
        // A resume takes the rest of the copy; a mirror that ignores the Range sends it all
        // again, and one that refuses it is asked again for the whole copy.
        switch (c.answer) {
        case Answer::Part:
            EXPECT_EQ(ranges, (std::vector<std::optional<std::string>>{std::nullopt, resumeRange}));
            EXPECT_EQ(received, whole);
            break;
        case Answer::Whole:
            EXPECT_EQ(ranges, (std::vector<std::optional<std::string>>{std::nullopt, resumeRange}));
            EXPECT_EQ(received, half + whole);
            break;
        case Answer::NotSatisfiable:
            EXPECT_EQ(ranges, (std::vector<std::optional<std::string>>{std::nullopt, resumeRange,
                                                                       std::nullopt}));
            EXPECT_EQ(received, half + whole);
            break;
        }
        // Only the mirror that broke off is named; the file came whole either way.
        const auto got = lines.lines();
        ASSERT_EQ(got.size(), 2u);
        EXPECT_NE(got[1].find(mirrors.mirror(0).baseUrl()), std::string::npos) << got[1];
    }
}

// Cores busy with other files' work must not hold a transfer up: a production mirror drops a
// reader that stops reading for a while (this one after a second), and a copy cut off that way
// fails at that mirror. The bytes go on arriving and are decoded once a core is free.
TEST(BusyCores, ACopyArrivesWholeWhileEveryCoreIsTakenLongerThanTheMirrorWaits) {
    testing::ServerOptions impatient;
    impatient.writeTimeout = std::chrono::seconds(1);
    impatient.sendBufferBytes = 64 << 10;
    MirrorFixture mirrors(1, impatient);
    // Larger than the decode batches and every buffer between the mirror and the decoder.
    const std::string name = "data/big pack.pak";
    const std::string contents = testing::incompressibleBytes(std::size_t{24} << 20, 77);
    const auto published = mirrors.publish(name, contents);

    std::atomic<bool> coresTaken = false;
    std::thread otherWork([&] {
        CpuSlot everyCore(cpuSlotCount());
        coresTaken = true;
        std::this_thread::sleep_for(std::chrono::seconds(4));
    });
    while (!coresTaken) {
        std::this_thread::yield();
    }
    const std::string target = (mirrors.game() / name).string();
    std::filesystem::create_directories(std::filesystem::path(target).parent_path());
    FreshDownload download(target, published.compHash, published.hash);
    EXPECT_NO_THROW(download.attempt(mirrors.mirror(0).baseUrl() + "data/big%20pack.pak.bz2"));
    otherWork.join();
    EXPECT_TRUE(readFile(target) == contents);
    EXPECT_EQ(mirrors.server().requests().size(), 1u);
}

TEST(RateLimit, ALimitedInstallStaysWithinTheLimit) {
    MirrorFixture mirrors(1);
    mirrors.server().setKeepAlive(100, std::chrono::seconds(5));
    // Files that do not compress, so the copies on the wire are about as big as the files.
    std::vector<Published> files;
    Json manifest = Json::object();
    for (int i = 0; i < 6; ++i) {
        const std::string contents =
            testing::incompressibleBytes(400'000, 977u + static_cast<std::uint32_t>(i));
        const std::string name = "limited/" + std::to_string(i) + ".bin";
        const auto hashes = mirrors.publish(name, contents);
        manifest[name] =
            Json{{"hash", hashes.hash}, {"dl", name + ".bz2"}, {"compHash", hashes.compHash}};
        files.push_back({name, contents, hashes});
    }
    setMirrorsForTesting(mirrors.mirrorUrls());
    setManifestForTesting(manifest);
    // The limit as the player sets it in the window's settings menu.
    constexpr std::uint64_t kLimit = 1'000'000;

    ScopedLineCapture lines;
    const auto [summary, seconds, received] = testing::patchAtChosenRate(kLimit);
    setManifestForTesting(std::nullopt);
    EXPECT_TRUE(summary.succeeded());
    for (const Published& file : files) {
        EXPECT_EQ(readFile(mirrors.game() / file.name), file.contents);
    }
    // The limiter's bursts are part of the budget: a quarter of a second's credit at the start,
    // and pieces may run a quarter of a second ahead of the pace at the end, which the run no
    // longer sits out before it returns.
    const double rate = static_cast<double>(received) / seconds;
    EXPECT_LE(rate, 1.10 * static_cast<double>(kLimit) + static_cast<double>(kLimit) / 2 / seconds)
        << received << " bytes in " << seconds << " s";
    EXPECT_GT(received, 2'000'000u);
}

// Waiting on our own limit is not the mirror's silence nor its slowness: reads held back longer
// than the stall bound, at a rate below the slowest a mirror may send, drop no mirror. And a
// limit so low that a mirror would close the waiting connection is raised to the floor, with
// one line that says so.
TEST(RateLimit, WaitingOnOurOwnLimitIsNoStallAndTooLowALimitIsRaised) {
    struct Case {
        const char* what;
        std::uint64_t limit;
        bool raised;
    };
    for (const Case& c : {Case{"reads held back longer than the stall bound", 20'000, false},
                          Case{"a limit below the floor", 2'000, true}}) {
        SCOPED_TRACE(c.what);
        MirrorFixture mirrors(2);
        const std::string contents = testing::incompressibleBytes(96'000, 4711u);
        const auto hashes = mirrors.publish("slow/file.bin", contents);
        setMirrorsForTesting(mirrors.mirrorUrls());
        setManifestForTesting(Json{
            {"slow/file.bin",
             {{"hash", hashes.hash}, {"dl", "slow/file.bin.bz2"}, {"compHash", hashes.compHash}}}});
        Timeouts shorter;
        // A piece of 16 KiB at 20 kB/s is held back for 0.8 s.
        shorter.downloadStall = std::chrono::milliseconds(400);
        // Slower than this over a second would be a trickle, were the time held back counted.
        shorter.downloadSlowestRate = 40'000;
        shorter.downloadSlowWindow = std::chrono::milliseconds(1000);
        installTimeouts(shorter);
        Settings limited = settings();
        limited.maxDownloadRate = c.limit;
        installSettings(limited);

        ScopedLineCapture lines;
        const auto start = std::chrono::steady_clock::now();
        const PatchSummary summary = Patch(nullptr, nullptr);
        const auto took = std::chrono::steady_clock::now() - start;

        limited.maxDownloadRate = 0;
        installSettings(limited);
        downloadMeter().setRateLimit(0);
        installTimeouts({});
        setManifestForTesting(std::nullopt);
        EXPECT_TRUE(summary.succeeded()) << notUpToDateLine(summary);
        EXPECT_EQ(readFile(mirrors.game() / "slow/file.bin"), contents);
        const auto got = lines.lines();
        for (const std::string& line : got) {
            EXPECT_EQ(line.find("failed integrity checks"), std::string::npos) << line;
        }
        const std::string raisedLine = "Download limit of " + std::to_string(c.limit) +
                                       " bytes/s raised to 16 KiB/s: mirrors close connections "
                                       "that wait longer between reads";
        EXPECT_EQ(std::count(got.begin(), got.end(), raisedLine), c.raised ? 1 : 0)
            << ::testing::PrintToString(got);
        // About six seconds at the floor; at the limit asked for, close to a minute. Ending
        // within half of that shows the floor held, not how fast the machine is.
        EXPECT_LT(took, std::chrono::seconds(30));
    }
}

TEST(ProgressText, PercentageSpeedAndTimeLeft) {
    using namespace std::chrono_literals;
    const auto at = [](std::chrono::milliseconds offset) {
        return std::chrono::steady_clock::time_point{} + std::chrono::hours(1) + offset;
    };
    struct Case {
        const char* what;
        std::vector<ProgressSample> samples;
        double percentage;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"nothing yet", {}, 0, "0 %"},
        {"local hashing only, no download",
         {{at(0ms), 0, 10, 0}, {at(2000ms), 0, 30, 0}},
         30,
         "30 %"},
        {"a steady 12.4 MB/s, 20 % in 4 s",
         {{at(0ms), 0, 17, 3}, {at(2000ms), 24'800'000, 27, 3}, {at(4000ms), 49'600'000, 37, 3}},
         37.5,
         "37 % \u00b7 12.4 MB/s \u00b7 13 s left"},
        {"slow: 512 kB/s, 3 % a minute",
         {{at(0ms), 0, 50, 1}, {at(3000ms), 1'536'000, 50.15, 1}},
         50.15,
         "50 % \u00b7 512 kB/s \u00b7 17 min left"},
        {"rate known, no file finished yet",
         {{at(0ms), 0, 0, 2}, {at(1500ms), 1500, 0, 2}},
         0,
         "0 % \u00b7 1.0 kB/s"},
        {"stalled: downloads under way, no byte for 4 s",
         {{at(0ms), 5000, 40, 2}, {at(4000ms), 5000, 40, 2}},
         40,
         "40 % \u00b7 stalled"},
        {"hours left",
         {{at(0ms), 0, 1, 1}, {at(5000ms), 5'000'000, 1.01, 1}},
         1.01,
         "1 % \u00b7 1.0 MB/s \u00b7 14 h left"},
    };
    for (const Case& c : cases) {
        ProgressEstimator estimator;
        for (const ProgressSample& sample : c.samples) {
            estimator.add(sample);
        }
        EXPECT_EQ(progressBarText(c.percentage, estimator.estimate()), c.text) << c.what;
    }
}

TEST(ProgressText, OnlyTheLastFewSecondsCount) {
    using namespace std::chrono_literals;
    const auto at = [](std::chrono::milliseconds offset) {
        return std::chrono::steady_clock::time_point{} + std::chrono::hours(1) + offset;
    };
    ProgressEstimator estimator(5s);
    // A fast start, then a steady 1 MB/s: the old burst no longer counts after 5 s.
    estimator.add({at(0ms), 0, 0, 1});
    estimator.add({at(1000ms), 100'000'000, 10, 1});
    for (int second = 2; second <= 12; ++second) {
        estimator.add({at(std::chrono::milliseconds(second * 1000)),
                       100'000'000 + static_cast<std::uint64_t>(second - 1) * 1'000'000,
                       static_cast<double>(10 + (second - 1)), 1});
    }
    const ProgressEstimate estimate = estimator.estimate();
    ASSERT_TRUE(estimate.bytesPerSecond.has_value());
    EXPECT_NEAR(*estimate.bytesPerSecond, 1'000'000, 1);
}

} // namespace
} // namespace lks
