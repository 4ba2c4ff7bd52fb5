#include "patcher/downloadmeter.h"

#include <algorithm>
#include <thread>

namespace lks {
namespace {

// A burst this long may go at full speed: a limiter that shapes every packet would turn the
// mirror's steady stream into stop and go.
constexpr auto kBurst = std::chrono::milliseconds(250);

} // namespace

void DownloadMeter::received(std::uint64_t bytes) {
    Clock::time_point wait{};
    {
        std::lock_guard lock(mutex_);
        total_ += bytes;
        if (limit_ == 0) {
            return;
        }
        const Clock::time_point now = Clock::now();
        // Idle time does not become credit beyond the burst.
        paidUntil_ = std::max(paidUntil_, now - kBurst);
        paidUntil_ += std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
            static_cast<double>(bytes) / static_cast<double>(limit_)));
        wait = paidUntil_ - kBurst;
    }
    // Waiting here holds back this connection's reading, so the mirror slows down to match.
    std::this_thread::sleep_until(wait);
}

std::uint64_t DownloadMeter::totalBytes() const {
    std::lock_guard lock(mutex_);
    return total_;
}

int DownloadMeter::activeDownloads() const {
    std::lock_guard lock(mutex_);
    return active_;
}

void DownloadMeter::downloadStarted() {
    std::lock_guard lock(mutex_);
    ++active_;
}

void DownloadMeter::downloadEnded() {
    std::lock_guard lock(mutex_);
    --active_;
}

std::uint64_t DownloadMeter::setRateLimit(std::uint64_t bytesPerSecond) {
    std::lock_guard lock(mutex_);
    limit_ = bytesPerSecond == 0 ? 0 : std::max(bytesPerSecond, kMinRateLimit);
    paidUntil_ = Clock::time_point{};
    return limit_;
}

DownloadMeter& downloadMeter() {
    static DownloadMeter meter;
    return meter;
}

} // namespace lks
