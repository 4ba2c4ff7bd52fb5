#pragma once
// Diagnostic lines on standard output. Every line goes through one sink so that lines
// written by several threads never interleave mid-line, and so tests can capture them.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace lks {

// Writes one line (a line end is added) to the current sink; standard output by default.
void writeLine(std::string_view line);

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
