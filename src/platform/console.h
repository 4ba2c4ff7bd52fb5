#pragma once
// Diagnostic lines on standard output. Every line goes through one sink so that lines
// written by several threads never interleave mid-line, and so tests can capture them.

#include <cstddef>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace lks {

// Writes one line (a line end is added) to the current sink; standard output by default.
void writeLine(std::string_view line);

// The last `kRecentLineCount` lines written, oldest first: the launcher's own output for the
// diagnostics a player can copy.
inline constexpr std::size_t kRecentLineCount = 200;
std::vector<std::string> recentLines();

using LineSink = std::function<void(std::string_view line)>;

// Replaces the sink for as long as it lives and collects every line written meanwhile.
// Meant for tests; only one capture may be active at a time.
class ScopedLineCapture {
public:
    ScopedLineCapture();
    ~ScopedLineCapture();
    ScopedLineCapture(const ScopedLineCapture&) = delete;
    ScopedLineCapture& operator=(const ScopedLineCapture&) = delete;

    std::vector<std::string> lines() const;
    void clear();

private:
    struct State;
    State* state_;
};

} // namespace lks
