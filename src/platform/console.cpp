/*
 * Sends every diagnostic line through one mutex, so writeLine keeps a bounded history, appends to
 * the log file and then outputs the line in one step. The line goes to an installed sink if there
 * is one, otherwise to the Windows console writer when that succeeds, otherwise to standard
 * output. ScopedLineCapture installs a sink that copies lines into its own locked State and
 * removes that sink again when destroyed.
 */
#include "platform/console.h"

#include <cstdio>
#include <mutex>

#include "platform/logfile.h"

#ifdef _WIN32
#include "platform/windows/consoleline.h"
#endif

namespace lks {
namespace {

std::mutex& sinkMutex() {
    static std::mutex mutex;
    return mutex;
}

LineSink& currentSink() {
    static LineSink sink;
    return sink;
}

std::deque<std::string>& recent() {
    static std::deque<std::string> lines;
    return lines;
}

} // namespace

void writeLine(std::string_view line) {
    std::lock_guard lock(sinkMutex());
    recent().emplace_back(line);
    // The history holds at most kRecentLineCount lines; each line past that drops the oldest.
    if (recent().size() > kRecentLineCount) {
        recent().pop_front();
    }
    appendToLogFile(line);
    if (currentSink()) {
        currentSink()(line);
        return;
    }
#ifdef _WIN32
    if (windows::writeConsoleLine(line)) {
        return;
    }
#endif
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

std::vector<std::string> recentLines() {
    std::lock_guard lock(sinkMutex());
    return {recent().begin(), recent().end()};
}

struct ScopedLineCapture::State {
    mutable std::mutex mutex;
    std::vector<std::string> lines;
};

ScopedLineCapture::ScopedLineCapture() : state_(new State) {
    std::lock_guard lock(sinkMutex());
    State* state = state_;
    // The lambda holds a raw State pointer, so it must stop being called before state_ is freed.
    currentSink() = [state](std::string_view line) {
        std::lock_guard inner(state->mutex);
        state->lines.emplace_back(line);
    };
}

ScopedLineCapture::~ScopedLineCapture() {
    {
        std::lock_guard lock(sinkMutex());
        // The sink is cleared under sinkMutex before State is deleted, so no writeLine can still
        // be inside the lambda.
        currentSink() = nullptr;
    }
    delete state_;
}

std::vector<std::string> ScopedLineCapture::lines() const {
    std::lock_guard lock(state_->mutex);
    return state_->lines;
}

void ScopedLineCapture::clear() {
    std::lock_guard lock(state_->mutex);
    state_->lines.clear();
}

} // namespace lks
