#pragma once
// The progress bar's own text while game files arrive: the percentage, the download speed
// and the time left, e.g. "37 % · 12.4 MB/s · 2 min left". Speed and time left are smoothed
// over the last few seconds, so one slow or fast file does not make them jump.

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

namespace lks {

struct ProgressSample {
    std::chrono::steady_clock::time_point at;
    std::uint64_t bytes = 0; // received by all downloads so far
    double percentage = 0;   // of the files processed
    int activeDownloads = 0; // under way at that moment
};

struct ProgressEstimate {
    std::optional<double> bytesPerSecond; // none while nothing is being downloaded
    std::optional<std::chrono::seconds> timeLeft;
    bool stalled = false; // downloads under way, but no byte for a few seconds
};

class ProgressEstimator {
public:
    explicit ProgressEstimator(std::chrono::milliseconds window = std::chrono::seconds(5));
    void add(const ProgressSample& sample);
    ProgressEstimate estimate() const;

private:
    std::chrono::milliseconds window_;
    std::deque<ProgressSample> samples_;
    std::optional<std::chrono::steady_clock::time_point> lastByteAt_;
};

// "37 %", "37 % · 12.4 MB/s · 2 min left", "37 % · 12.4 MB/s" or "37 % · stalled".
std::string progressBarText(double percentage, const ProgressEstimate& estimate);

} // namespace lks
