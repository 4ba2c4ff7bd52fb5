/*
 * Turns download progress into the bar's text. ProgressEstimator keeps a sliding window of timed
 * samples fed by add, and estimate compares the oldest and newest sample in it to get a speed, a
 * time left or a stall. progressBarText then writes that estimate after the whole percentage,
 * using the unit and time helpers above it. Callers add samples as they come and ask for an
 * estimate whenever the bar is redrawn.
 */
#include "patcher/progresstext.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace lks {
namespace {

using Clock = std::chrono::steady_clock;

// Rates are only told once they rest on this much time, and a stall only after this long.
constexpr auto kMinimumSpan = std::chrono::milliseconds(1000);
constexpr auto kStallAfter = std::chrono::seconds(3);
constexpr const char* kSeparator = " \u00b7 ";

// Example: 12.43 with "MB/s" gives "12.4 MB/s", and 123.6 gives "124 MB/s".
std::string withOneDecimalBelow100(double value, const char* unit) {
    char text[32];
    std::snprintf(text, sizeof text, value < 100 ? "%.1f %s" : "%.0f %s", value, unit);
    return text;
}

// Units step by 1000, not 1024: 999 reads "999 B/s" and 1,240,000 reads "1.2 MB/s".
std::string speedText(double bytesPerSecond) {
    if (bytesPerSecond < 1000) {
        return std::to_string(static_cast<long long>(bytesPerSecond)) + " B/s";
    }
    if (bytesPerSecond < 1e6) {
        return withOneDecimalBelow100(bytesPerSecond / 1e3, "kB/s");
    }
    if (bytesPerSecond < 1e9) {
        return withOneDecimalBelow100(bytesPerSecond / 1e6, "MB/s");
    }
    return withOneDecimalBelow100(bytesPerSecond / 1e9, "GB/s");
}

std::string timeLeftText(std::chrono::seconds left) {
    const long long seconds = left.count();
    // Below a minute the count never shows 0: an estimate of 0 s reads "1 s left".
    if (seconds < 60) {
        return std::to_string(std::max<long long>(seconds, 1)) + " s left";
    }
    // Minutes round up, so 61 s reads "2 min left". Hours round to the nearest, so 89 min reads "1
    // h left" and 90 min reads "2 h left".
    const long long minutes = (seconds + 59) / 60;
    if (minutes < 60) {
        return std::to_string(minutes) + " min left";
    }
    // Whole hours: minutes would not fit in the bar, and nobody waits for them.
    return std::to_string((minutes + 30) / 60) + " h left";
}

} // namespace

ProgressEstimator::ProgressEstimator(std::chrono::milliseconds window) : window_(window) {}

void ProgressEstimator::add(const ProgressSample& sample) {
    // lastByteAt_ moves only when the byte count changes. A run of samples with equal bytes leaves
    // it at the first of them, and stall detection measures from that point.
    if (samples_.empty() || sample.bytes != samples_.back().bytes) {
        lastByteAt_ = sample.at;
    }
    samples_.push_back(sample);
    // Drops the oldest sample while the second-oldest is still window_ or more behind the new one,
    // so at least two samples always remain. Example with a 5 s window and samples at 0, 1 and 6
    // s: 6−1 ≥ 5 drops the one at 0, then the size of two stops the loop.
    while (samples_.size() > 2 && sample.at - samples_[1].at >= window_) {
        samples_.pop_front();
    }
}

ProgressEstimate ProgressEstimator::estimate() const {
    ProgressEstimate result;
    if (samples_.size() < 2) {
        return result;
    }
    const ProgressSample& first = samples_.front();
    const ProgressSample& last = samples_.back();
    // A stall wins over any rate: with downloads under way and 3 s or more since the bytes last
    // changed, only stalled is set. With no active downloads, a frozen count is not a stall.
    if (last.activeDownloads > 0 && lastByteAt_ && last.at - *lastByteAt_ >= kStallAfter) {
        result.stalled = true;
        return result;
    }
    const auto span = last.at - first.at;
    // With under one second of history or no bytes gained, the estimate stays empty and the bar
    // shows the percentage alone.
    if (span < kMinimumSpan || last.bytes == first.bytes) {
        return result;
    }
    const double seconds = std::chrono::duration<double>(span).count();
    result.bytesPerSecond = static_cast<double>(last.bytes - first.bytes) / seconds;
    // Time left follows the percentage, not the bytes. Example: 40 % to 50 % over 5 s is 2 %/s, so
    // at 50 % it is ceil(50 / 2) = 25 s.
    const double percentPerSecond = (last.percentage - first.percentage) / seconds;
    if (percentPerSecond > 0 && last.percentage < 100) {
        result.timeLeft = std::chrono::seconds(
            static_cast<long long>(std::ceil((100 - last.percentage) / percentPerSecond)));
    }
    return result;
}

std::string progressBarText(double percentage, const ProgressEstimate& estimate) {
    // The percentage is clamped to 0..100 and truncated, so 99.9 shows "99 %", never an early "100
    // %".
    std::string text =
        std::to_string(static_cast<long long>(std::trunc(std::clamp(percentage, 0.0, 100.0)))) +
        " %";
    if (estimate.stalled) {
        return text + kSeparator + "stalled";
    }
    if (!estimate.bytesPerSecond) {
        return text;
    }
    text += kSeparator + speedText(*estimate.bytesPerSecond);
    if (estimate.timeLeft) {
        text += kSeparator + timeLeftText(*estimate.timeLeft);
    }
    return text;
}

} // namespace lks
