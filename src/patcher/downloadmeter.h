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

    // Counts bytes just received and, with a rate limit, waits until taking them keeps the
    // total rate within it. Called on the worker threads.
    void received(std::uint64_t bytes);

    // Bytes received since the process started.
    std::uint64_t totalBytes() const;
    // Downloads under way at this moment.
    int activeDownloads() const;
    void downloadStarted();
    void downloadEnded();

    // The most all downloads together may receive per second; 0: no limit.
    void setRateLimit(std::uint64_t bytesPerSecond);

private:
    mutable std::mutex mutex_;
    std::uint64_t total_ = 0;
    int active_ = 0;
    std::uint64_t limit_ = 0;
    // The moment by which everything taken so far may have arrived at the limit's pace.
    Clock::time_point paidUntil_{};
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
