// What a mirror sees of a patch run, counted by the mirror itself: the download limit holds on
// the wire, a small download's socket is read on while other steps hold every core, a mirror
// that trickles is cut off, and a patch body without a length is bounded as one with a length.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "codec/digest.h"
#include "config/settings.h"
#include "net/transferengine.h"
#include "patcher/Patcher.h"
#include "patcher/cpuslots.h"
#include "patcher/downloadmeter.h"
#include "patcher/freshdownload.h"
#include "patcher_fixture.h"
#include "platform/console.h"
#include "support/counting_relay.h"
#include "support/files.h"
#include "support/nginx_mirror.h"
#include "support/reply.h"

namespace lks {
namespace {

using namespace std::chrono_literals;
using testing::CountingRelay;
using testing::MirrorFixture;
using testing::NginxMirror;
using testing::NginxOptions;
using testing::readFile;
using testing::Reply;
using testing::ServerOptions;
using testing::TestHttpsServer;
using testing::writeFile;

// A mirror as a production server runs one, counting the body bytes it has written, with a
// small send buffer so that what it has written is close to what the launcher has read.
ServerOptions countingMirror() {
    ServerOptions options;
    options.keepAliveRequests = 1000;
    options.keepAliveIdle = std::chrono::seconds(5);
    options.countBodyBytes = true;
    options.sendBufferBytes = 64 * 1024;
    return options;
}

// The mirror's count of written bytes, sampled every few milliseconds from its first request.
class WireLog {
public:
    explicit WireLog(const TestHttpsServer& server)
        : WireLog([&server] { return server.bodyBytesSent(); },
                  [&server] { return !server.requests().empty(); }) {}
    // A count kept outside the server: from its first byte.
    explicit WireLog(const CountingRelay& relay)
        : WireLog([&relay] { return relay.bytesToClients(); },
                  [&relay] { return relay.bytesToClients() > 0; }) {}

    WireLog(std::function<std::uint64_t()> written, std::function<bool()> begun)
        : sampler_([this, written = std::move(written), begun = std::move(begun)] {
              while (!begun() && !stop_) {
                  std::this_thread::sleep_for(1ms);
              }
              const auto start = std::chrono::steady_clock::now();
              while (!stop_) {
                  const std::uint64_t count = written();
                  const double at =
                      std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
                          .count();
                  {
                      std::lock_guard lock(mutex_);
                      samples_.emplace_back(at, count);
                  }
                  std::this_thread::sleep_for(5ms);
              }
          }) {}
    ~WireLog() { stop(); }

    void stop() {
        stop_ = true;
        if (sampler_.joinable()) {
            sampler_.join();
        }
    }

    // max over t of (bytes written by t - limit * t)
    double largestExcess(double limit) const {
        std::lock_guard lock(mutex_);
        double largest = 0;
        for (const auto& [at, written] : samples_) {
            largest = std::max(largest, static_cast<double>(written) - limit * at);
        }
        return largest;
    }

private:
    std::atomic<bool> stop_ = false;
    mutable std::mutex mutex_;
    std::vector<std::pair<double, std::uint64_t>> samples_;
    std::thread sampler_;
};

struct Published {
    std::string name;
    std::string contents;
};

// Publishes the files of the given sizes on every mirror of the fixture and makes them the
// manifest, the first ones first in its order.
std::vector<Published> publishRelease(MirrorFixture& mirrors,
                                      const std::vector<std::size_t>& sizes) {
    std::vector<Published> files;
    Json manifest = Json::object();
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        // "+" and "%" in the name: the request must still name the file.
        Published file{
            "wire/" + std::string(1, static_cast<char>('a' + i / 10)) + " file +" +
                std::to_string(i % 10) + "%.bin",
            testing::incompressibleBytes(sizes[i], 501u + static_cast<std::uint32_t>(i))};
        const auto hashes = mirrors.publish(file.name, file.contents);
        manifest[file.name] =
            Json{{"hash", hashes.hash}, {"dl", file.name + ".bz2"}, {"compHash", hashes.compHash}};
        files.push_back(std::move(file));
    }
    setManifestForTesting(manifest);
    return files;
}

class WireBounds : public ::testing::Test {
protected:
    ~WireBounds() override {
        setManifestForTesting(std::nullopt);
        installTimeouts({});
    }
    ScopedLineCapture lines;
};

// More files than the run keeps in flight, the first ones (all those on the wire at the start)
// larger than the engine's buffer for a transfer: the mirror never gets to send more than the
// limit allows since the first request, beyond what the sockets between it and the launcher
// hold.
TEST_F(WireBounds, TheDownloadLimitHoldsOnTheWire) {
    MirrorFixture mirrors(1, countingMirror());
    std::vector<std::size_t> sizes(kFilesInFlight + 2, std::size_t{96} << 10);
    std::fill_n(sizes.begin(), http::kConnectionsPerHost,
                (std::size_t{2} << 20) + (std::size_t{64} << 10));
    const auto files = publishRelease(mirrors, sizes);
    setMirrorsForTesting(mirrors.mirrorUrls());
    constexpr std::uint64_t kLimit = 2'000'000;

    WireLog wire(mirrors.server());
    const auto run = testing::patchAtChosenRate(kLimit);
    wire.stop();

    EXPECT_TRUE(run.summary.succeeded()) << notUpToDateLine(run.summary);
    for (const Published& file : files) {
        EXPECT_EQ(readFile(mirrors.game() / file.name), file.contents) << file.name;
    }
    // What the sockets hold: for each of the few connections to one host, the mirror's send
    // buffer, the launcher's receive buffer and a read in hand; and a quarter of a second of
    // the limit's credit.
    const double sockets = static_cast<double>(http::kConnectionsPerHost) * (640 << 10);
    const double allowance = sockets + static_cast<double>(kLimit) / 4;
    EXPECT_LE(wire.largestExcess(static_cast<double>(kLimit)), allowance);
}

// The same from nginx over HTTP/2, where the files share one connection: each stream's flow
// control, not the socket, is what holds such a mirror back, so the limit must hold there too.
// Counted by a relay in front of nginx, as a peer of the launcher sees the bytes.
TEST_F(WireBounds, TheDownloadLimitHoldsOnTheWireFromAnHttp2Mirror) {
    MirrorFixture mirrors(1);
    const auto files = publishRelease(mirrors, std::vector<std::size_t>(16, std::size_t{1} << 20));
    NginxMirror nginx(mirrors.mirrorRoot(0), NginxOptions{true, 0});
    CountingRelay relay(nginx.port());
    setMirrorsForTesting({"https://localhost:" + std::to_string(relay.port()) + "/"});
    constexpr std::uint64_t kLimit = 2'000'000;

    WireLog wire(relay);
    const auto run = testing::patchAtChosenRate(kLimit);
    wire.stop();

    EXPECT_TRUE(run.summary.succeeded()) << notUpToDateLine(run.summary);
    for (const Published& file : files) {
        EXPECT_EQ(readFile(mirrors.game() / file.name), file.contents) << file.name;
    }
    EXPECT_GT(nginx.requests().size(), 0u);
    const double sockets = static_cast<double>(http::kConnectionsPerHost) * (640 << 10);
    const double allowance = sockets + static_cast<double>(kLimit) / 4;
    EXPECT_LE(wire.largestExcess(static_cast<double>(kLimit)), allowance);
}

// Every core held by other steps (as by workers hashing huge files) while a copy under the
// kept-copy size, larger than the engine's buffer, comes down: its socket is read to the end
// before any core is free, and the copy is decoded once one is.
TEST_F(WireBounds, ASmallDownloadIsReadWhileEveryCoreIsBusy) {
    MirrorFixture mirrors(1, countingMirror());
    const std::string name = "busy/small copy #1.pak";
    const std::string contents = testing::incompressibleBytes(std::size_t{6} << 20, 99);
    const auto published = mirrors.publish(name, contents);
    const auto copySize = std::filesystem::file_size(mirrors.mirrorRoot(0) / (name + ".bz2"));
    ASSERT_LT(copySize, FreshDownload::kResumableSize);
    const std::string target = (mirrors.game() / name).string();
    std::filesystem::create_directories(std::filesystem::path(target).parent_path());

    std::optional<CpuSlot> everyCore(std::in_place, cpuSlotCount());
    std::thread download([&] {
        FreshDownload fresh(target, published.compHash, published.hash);
        EXPECT_NO_THROW(
            fresh.attempt(mirrors.mirror(0).baseUrl() + "busy/small%20copy%20%231.pak.bz2"));
    });
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (mirrors.server().bodyBytesSent() < copySize &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    const std::uint64_t writtenWhileBusy = mirrors.server().bodyBytesSent();
    everyCore.reset();
    download.join();

    EXPECT_EQ(writtenWhileBusy, copySize) << "the socket sat unread while every core was busy";
    EXPECT_TRUE(readFile(target) == contents);
}

// A mirror that sends a byte now and then is never silent for the stall bound, yet slower than
// the slowest rate over the whole window: it is cut off and the next mirror has the file. Time
// the download limit holds a transfer back is no slowness of the mirror's.
TEST_F(WireBounds, ATricklingMirrorIsCutOff) {
    MirrorFixture mirrors(2, countingMirror());
    const std::string name = "slow/trickle.bin";
    const std::string contents = testing::incompressibleBytes(200, 5);
    const auto published = mirrors.publish(name, contents);
    const std::string copy = readFile(mirrors.mirrorRoot(0) / (name + ".bz2"));
    mirrors.server().onGet("/mirror0/" + name + ".bz2",
                           [copy](const auto&) { return Reply::paced(copy, 1, 400ms); });
    setMirrorsForTesting(mirrors.mirrorUrls());
    setManifestForTesting(Json{
        {name,
         {{"hash", published.hash}, {"dl", name + ".bz2"}, {"compHash", published.compHash}}}});
    Timeouts shorter;
    shorter.downloadStall = 3s;
    shorter.downloadSlowWindow = 2s;
    installTimeouts(shorter);

    const PatchSummary summary = Patch(nullptr, nullptr);

    EXPECT_TRUE(summary.succeeded()) << notUpToDateLine(summary);
    EXPECT_EQ(readFile(mirrors.game() / name), contents);
    const auto got = lines.lines();
    const std::string cut = "Mirror " + mirrors.mirrorUrls()[0] +
                            " failed integrity checks, removing... slower than 1024 bytes/s for "
                            "2000 ms";
    EXPECT_EQ(std::count_if(got.begin(), got.end(),
                            [&](const std::string& line) { return line.rfind(cut, 0) == 0; }),
              1)
        << ::testing::PrintToString(got);
}

// A patch body in chunks, without Content-Length, far longer than any patch: the mirror is
// read only up to the cap a declared length gets, struck, and the next mirror's patch used.
TEST_F(WireBounds, APatchWithoutALengthHasTheCapOfOneWithALength) {
    MirrorFixture mirrors(2, countingMirror());
    const std::string name = "patched/data file.pak";
    const std::string older = testing::sampleBytes(200'000, 3);
    const std::string newer = older + "and a little more";
    writeFile(mirrors.game() / name, older);
    const auto published = mirrors.publish(name, newer);
    Json entry{{"hash", published.hash}, {"dl", name + ".bz2"}, {"compHash", published.compHash}};
    entry["patches"] = {{sha1Hex(older), mirrors.publishPatch(name + ".patch", older, newer)}};
    constexpr std::uint64_t kCap = std::uint64_t{256} << 20;
    constexpr std::uint64_t kOffered = kCap + (std::uint64_t{64} << 20);
    mirrors.server().onGet("/mirror0/" + name + ".patch", [](const auto&) {
        return Reply::chunkedRepeated(std::string(1 << 16, 'x'), kOffered);
    });
    setMirrorsForTesting(mirrors.mirrorUrls());
    setManifestForTesting(Json{{name, entry}});

    const PatchSummary summary = Patch(nullptr, nullptr);

    EXPECT_TRUE(summary.succeeded()) << notUpToDateLine(summary);
    EXPECT_EQ(readFile(mirrors.game() / name), newer);
    const auto got = lines.lines();
    const std::string struck = "Mirror " + mirrors.mirrorUrls()[0] +
                               " failed integrity checks, removing... The patch is larger than "
                               "the limit of 268435456 bytes";
    EXPECT_EQ(std::count(got.begin(), got.end(), struck), 1) << ::testing::PrintToString(got);
    EXPECT_LT(mirrors.server().bodyBytesSent(), kCap + (std::uint64_t{16} << 20));
}

} // namespace
} // namespace lks
