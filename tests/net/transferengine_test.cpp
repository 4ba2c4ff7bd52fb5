// The transfer engine as its callers meet it: each caller's handlers run on its own thread, so
// a caller that holds a piece (decoding it, or waiting on a rate limit) holds up no other
// transfer, whether the transfers share one HTTP/2 connection or not; and no connection
// carries more requests at once than its bound.

#include "net/transferengine.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "net/http.h"
#include "support/files.h"
#include "support/nginx_mirror.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"

namespace lks {
namespace {

using namespace std::chrono_literals;

TEST(TransferEngine, AReceiverThatHoldsItsPieceHoldsUpNoOtherTransfer) {
    const std::string big = testing::incompressibleBytes(std::size_t{12} << 20, 12345);
    for (const bool http2 : {true, false}) {
        SCOPED_TRACE(http2 ? "HTTP/2" : "HTTP/1.1");
        testing::TemporaryDirectory root;
        testing::writeFile(root / "big.bin", big);
        testing::writeFile(root / "small.bin", "a small file");
        testing::NginxMirror mirror(root.path(), testing::NginxOptions{http2, 0});
        http::RequestOptions options;
        options.caFile = testing::TestPki::instance().caFile();
        options.timeout = 10s;
        options.reuseConnection = true;
        options.requireSuccess = true;

        std::mutex mutex;
        std::condition_variable changed;
        bool bigStarted = false;
        bool othersDone = false;
        std::uint64_t bigReceived = 0;
        std::atomic<bool> heldTooLong = false;
        std::thread holder([&] {
            http::getStreamed(
                mirror.baseUrl() + "big.bin", options,
                [](long, const http::Headers&) { return true; },
                [&](std::string_view piece) {
                    std::unique_lock lock(mutex);
                    if (!bigStarted) {
                        bigStarted = true;
                        changed.notify_all();
                        // Held until the other transfers are done: an engine that waited for
                        // this handler would never finish them.
                        heldTooLong = !changed.wait_for(lock, 30s, [&] { return othersDone; });
                    }
                    bigReceived += piece.size();
                    return true;
                });
        });
        {
            std::unique_lock lock(mutex);
            ASSERT_TRUE(changed.wait_for(lock, 30s, [&] { return bigStarted; }));
        }
        for (int i = 0; i < 10; ++i) {
            EXPECT_EQ(http::get(mirror.baseUrl() + "small.bin", options).body, "a small file");
        }
        {
            std::lock_guard lock(mutex);
            othersDone = true;
            changed.notify_all();
        }
        holder.join();
        EXPECT_FALSE(heldTooLong);
        EXPECT_EQ(bigReceived, big.size());
        if (http2) {
            EXPECT_EQ(mirror.connections(), 1u);
        } else {
            EXPECT_LE(mirror.connections(), static_cast<std::size_t>(http::kConnectionsPerHost));
        }
    }
}

TEST(TransferEngine, NoConnectionCarriesMoreRequestsAtOnceThanItsStreamBound) {
    // More requests at once than one HTTP/2 connection may carry, each reply slowed by the
    // server so that they overlap there: the ones past the bound go on another connection
    // or wait, never onto a connection already carrying its bound.
    constexpr int kRequests = static_cast<int>(http::kStreamsPerConnection) + 36;
    const std::string body(24 * 1024, 'x');
    testing::TemporaryDirectory root;
    for (int i = 0; i < kRequests; ++i) {
        testing::writeFile(root / ("file " + std::to_string(i)), body);
    }
    testing::NginxMirror mirror(root.path(), testing::NginxOptions{true, 16 * 1024});
    http::RequestOptions options;
    options.caFile = testing::TestPki::instance().caFile();
    options.timeout = 60s;
    options.reuseConnection = true;
    options.requireSuccess = true;

    std::atomic<int> whole = 0;
    std::vector<std::thread> callers;
    for (int i = 0; i < kRequests; ++i) {
        callers.emplace_back([&, i] {
            const std::string url = mirror.baseUrl() + "file%20" + std::to_string(i);
            if (http::get(url, options).body == body) {
                ++whole;
            }
        });
    }
    for (std::thread& caller : callers) {
        caller.join();
    }
    EXPECT_EQ(whole, kRequests);
    EXPECT_EQ(mirror.requests().size(), static_cast<std::size_t>(kRequests));
    // The replies did overlap past one connection's bound, or the bound was never tried.
    EXPECT_GT(mirror.mostAtOnce(), static_cast<std::size_t>(http::kStreamsPerConnection));
    EXPECT_LE(mirror.mostAtOnceOnOneConnection(),
              static_cast<std::size_t>(http::kStreamsPerConnection));
    EXPECT_LE(mirror.connections(), static_cast<std::size_t>(http::kConnectionsPerHost));
}

} // namespace
} // namespace lks
