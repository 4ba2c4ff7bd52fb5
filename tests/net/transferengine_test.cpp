// The transfer engine as its callers meet it: each caller's handlers run on its own thread, so
// a caller that holds a piece (decoding it, or waiting on a rate limit) holds up no other
// transfer, whether the transfers share one HTTP/2 connection or not.

#include "net/transferengine.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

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

} // namespace
} // namespace lks
