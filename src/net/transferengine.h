#pragma once
// The process's transfer engine: one thread that runs every mirror download on one libcurl
// multi handle. Requests to one host share its connections: over HTTP/2 they travel as
// streams of one connection (a far mirror costs one handshake, not one per file), over
// HTTP/1.1 at most a few connections carry them and the rest wait their turn. The number of
// downloads in flight is therefore bounded by the callers, not by a pool of threads each
// holding a connection.
//
// A caller hands over an easy handle with every option set and waits, as in
// curl_easy_perform, while the engine moves the bytes. The handle's header and body go back
// to the caller's own thread, so whatever they cost (hashing, decoding, a rate limit holding
// the next piece back) never holds up another transfer: the engine only queues them, and
// pauses a transfer whose caller has fallen behind.

#include <chrono>
#include <cstdint>
#include <functional>

#include <curl/curl.h>

namespace lks::http {

// What one transfer needs from its caller, all called on the caller's thread.
struct EngineTransfer {
    CURL* handle = nullptr;
    // As CURLOPT_HEADERFUNCTION/CURLOPT_WRITEFUNCTION with their data: a short count ends the
    // transfer (CURLE_WRITE_ERROR).
    curl_write_callback onHeader = nullptr;
    void* headerData = nullptr;
    curl_write_callback onBody = nullptr;
    void* bodyData = nullptr;
    // Once the transfer has its connection (after any wait for a free one): the moment from
    // which the caller's own idle bound counts.
    std::function<void()> onConnected;
    // Asked every tenth of a second or so once the transfer has its connection, whether
    // anything arrives or not; true ends it (CURLE_ABORTED_BY_CALLBACK). heldBack: the time
    // the engine's own rate limit has held this transfer back so far, which is no silence of
    // the server's.
    std::function<bool(std::chrono::steady_clock::duration heldBack)> shouldGiveUp;
};

// Connections and streams the engine allows itself towards one host.
inline constexpr long kConnectionsPerHost = 6;    // HTTP/1.1: about what a browser opens
inline constexpr long kStreamsPerConnection = 64; // HTTP/2: requests on one connection at once

// The most all transfers on the engine together may read per second; 0: no limit. Applied
// where the engine reads the sockets, so a server sees it: a transfer whose share of the
// budget is spent is not read until its turn comes again, and the transfers take turns.
// Safe to call from any thread; transfers under way follow the new limit at once.
void setDownloadRateLimit(std::uint64_t bytesPerSecond);
std::uint64_t downloadRateLimit();

// Runs the transfer on the engine and returns what curl_easy_perform would have. The handle
// must not be touched by anyone else until this returns. Safe to call from any thread.
CURLcode performOnEngine(const EngineTransfer& transfer);

} // namespace lks::http
