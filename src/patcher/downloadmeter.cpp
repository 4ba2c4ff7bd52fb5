#include "patcher/downloadmeter.h"

#include <algorithm>

#include "net/transferengine.h"

namespace lks {

void DownloadMeter::received(std::uint64_t bytes) {
    std::lock_guard lock(mutex_);
    total_ += bytes;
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
    // Applied where the sockets are read, so the mirrors see it, not where the bytes are
    // counted.
    http::setDownloadRateLimit(limit_);
    return limit_;
}

DownloadMeter& downloadMeter() {
    static DownloadMeter meter;
    return meter;
}

} // namespace lks
