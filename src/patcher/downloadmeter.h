#pragma once
// What the game downloads receive, all workers together: a running count of bytes for the
// speed and time-left text, and the optional limit on their total rate.

#include <chrono>
#include <cstdint>
#include <mutex>

namespace lks {

class DownloadMeter {
public:
    using Clock = std::chrono::steady_clock;

    // Counts bytes just received. Called on the worker threads.
    void received(std::uint64_t bytes);

    // Bytes received since the process started.
    std::uint64_t totalBytes() const;
    // Downloads under way at this moment.
    int activeDownloads() const;
    void downloadStarted();
    void downloadEnded();

    // The most all downloads together may receive per second; 0: no limit. A limit below
    // kMinRateLimit is raised to it. Returns the limit in force, which the transfer engine
    // applies as it reads the sockets.
    std::uint64_t setRateLimit(std::uint64_t bytesPerSecond);

    // The transfers under way take turns at the budget a read each: below this rate a
    // connection would wait so long between reads that mirrors close it as idle.
    static constexpr std::uint64_t kMinRateLimit = 16 * 1024;

private:
    mutable std::mutex mutex_;
    std::uint64_t total_ = 0;
    int active_ = 0;
    std::uint64_t limit_ = 0;
};

// The process's meter, shared by every download of the patch run.
DownloadMeter& downloadMeter();

// Counts one download as under way for as long as it lives.
class ActiveDownload {
public:
    ActiveDownload() { downloadMeter().downloadStarted(); }
    ~ActiveDownload() { downloadMeter().downloadEnded(); }
    ActiveDownload(const ActiveDownload&) = delete;
    ActiveDownload& operator=(const ActiveDownload&) = delete;
};

} // namespace lks
