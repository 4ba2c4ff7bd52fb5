// The transfer engine as its callers meet it: each caller's handlers run on its own thread, so
// a caller that holds a piece (decoding it, or waiting on a rate limit) holds up no other
// transfer, whether the transfers share one HTTP/2 connection or not; and no connection
// carries more requests at once than its bound.

#include "net/transferengine.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "net/http.h"
#include "support/files.h"
#include "support/nginx_mirror.h"
#include "support/reply.h"
#include "support/temp_dir.h"
#include "support/test_https_server.h"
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

// At the lowest download limit, with every transfer the engine carries at once under way on
// connections of their own, each one's socket is read again within a few seconds: a server
// that found a connection unread for a minute would close it.
TEST(TransferEngine, AtTheLowestLimitNoTransferGoesUnreadForLong) {
    constexpr std::uint64_t kLowestLimit = 16 * 1024;
    constexpr int kTransfers = 32;
    constexpr int kServers =
        (kTransfers + http::kConnectionsPerHost - 1) / http::kConnectionsPerHost;
    constexpr auto kWatched = 24s;
    testing::TemporaryDirectory root;
    testing::writeFile(root / "big.bin", testing::incompressibleBytes(std::size_t{4} << 20, 77));
    std::vector<std::unique_ptr<testing::NginxMirror>> servers;
    for (int i = 0; i < kServers; ++i) {
        servers.push_back(
            std::make_unique<testing::NginxMirror>(root.path(), testing::NginxOptions{false, 0}));
    }
    http::RequestOptions options;
    options.caFile = testing::TestPki::instance().caFile();
    options.timeout = 120s;
    options.reuseConnection = true;
    options.requireSuccess = true;
    http::setDownloadRateLimit(kLowestLimit);

    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    const auto end = start + kWatched;
    std::vector<Clock::duration> longestWait(kTransfers);
    std::vector<std::uint64_t> received(kTransfers);
    std::vector<std::thread> callers;
    for (int i = 0; i < kTransfers; ++i) {
        callers.emplace_back([&, i] {
            auto last = start;
            try {
                http::getStreamed(
                    servers[static_cast<std::size_t>(i % kServers)]->baseUrl() + "big.bin", options,
                    [](long, const http::Headers&) { return true; },
                    [&](std::string_view piece) {
                        const auto now = Clock::now();
                        if (now >= end) {
                            return false;
                        }
                        longestWait[static_cast<std::size_t>(i)] =
                            std::max(longestWait[static_cast<std::size_t>(i)], now - last);
                        last = now;
                        received[static_cast<std::size_t>(i)] += piece.size();
                        return true;
                    });
            } catch (const std::exception&) {
                // ended here once the watch was over
            }
            const auto tail = std::min(Clock::now(), end) - last;
            longestWait[static_cast<std::size_t>(i)] =
                std::max(longestWait[static_cast<std::size_t>(i)], tail);
        });
    }
    for (std::thread& caller : callers) {
        caller.join();
    }
    http::setDownloadRateLimit(0);

    std::uint64_t total = 0;
    for (int i = 0; i < kTransfers; ++i) {
        SCOPED_TRACE("transfer " + std::to_string(i));
        EXPECT_LE(longestWait[static_cast<std::size_t>(i)], 10s);
        EXPECT_GT(received[static_cast<std::size_t>(i)], 0u);
        total += received[static_cast<std::size_t>(i)];
    }
    // The limit held overall: the watch's worth and a little credit.
    EXPECT_LE(static_cast<double>(total),
              static_cast<double>(kLowestLimit) *
                  (std::chrono::duration<double>(kWatched).count() + 1));
}

// A failure that leaves the caller's wait (no memory for a header, a body handler that
// throws after the engine has paused the transfer for it) leaves the engine nothing of the
// transfer: it is cancelled and let go before the caller's handle and state are, the mirror
// stops sending, and the engine carries the next request as before.
TEST(TransferEngine, AFailureInTheCallersHandlerCancelsTheTransfer) {
    testing::ServerOptions serverOptions;
    serverOptions.countBodyBytes = true;
    serverOptions.sendBufferBytes = 64 * 1024;
    testing::TestHttpsServer server(serverOptions);
    const std::string big = testing::incompressibleBytes(std::size_t{24} << 20, 77);
    server.reply("/big", testing::Reply::text(big, 200, "application/octet-stream"));
    server.reply("/small", testing::Reply::text("still carried"));
    const std::string caFile = testing::TestPki::instance().caFile();

    struct Case {
        const char* what;
        curl_write_callback onHeader;
        curl_write_callback onBody;
    };
    const curl_write_callback acceptAll = [](char*, size_t size, size_t count, void*) {
        return size * count;
    };
    const Case cases[] = {
        {"no memory in the header handler",
         [](char*, size_t, size_t, void*) -> size_t { throw std::bad_alloc(); }, acceptAll},
        {"a body handler that throws once the engine has paused the transfer", acceptAll,
         [](char*, size_t, size_t, void*) -> size_t {
             std::this_thread::sleep_for(500ms); // the engine fills its buffer and pauses
             throw std::runtime_error("the receiver failed");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::uint64_t before = server.bodyBytesSent();
        CURL* handle = curl_easy_init();
        ASSERT_NE(handle, nullptr);
        const std::string url = server.url("/big");
        curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
        curl_easy_setopt(handle, CURLOPT_CAINFO, caFile.c_str());
        curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
        http::EngineTransfer transfer;
        transfer.handle = handle;
        transfer.onHeader = c.onHeader;
        transfer.onBody = c.onBody;
        EXPECT_ANY_THROW(http::performOnEngine(transfer));
        curl_easy_cleanup(handle);

        std::this_thread::sleep_for(300ms);
        const std::uint64_t settled = server.bodyBytesSent();
        std::this_thread::sleep_for(700ms);
        EXPECT_EQ(server.bodyBytesSent(), settled) << "the mirror is still being read";
        EXPECT_LT(settled, before + big.size());

        http::RequestOptions options;
        options.caFile = caFile;
        options.timeout = 10s;
        options.reuseConnection = true;
        EXPECT_EQ(http::get(server.url("/small"), options).body, "still carried");
    }
}

} // namespace
} // namespace lks
