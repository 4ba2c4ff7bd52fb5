#include "platform/logfile.h"

#include <chrono>
#include <ctime>
#include <fstream>
#include <iostream>
#include <mutex>
#include <streambuf>
#include <string>
#include <system_error>

#include "platform/secrets.h"

namespace lks {
namespace {

namespace fs = std::filesystem;

// A line longer than this reaches the log cut off; standard error still gets all of it.
constexpr std::size_t kLongestLoggedLine = 64 * 1024;

fs::path rotatedName(const fs::path& folder, int generation) {
    if (generation == 0) {
        return folder / kLogFileName;
    }
    return folder / ("launcher." + std::to_string(generation) + ".log");
}

// Makes room for a fresh launcher.log: the oldest kept file goes, every other moves one
// place along. False when launcher.log is still in the way.
bool rotate(const fs::path& folder) {
    std::error_code ignored;
    fs::remove(rotatedName(folder, kKeptLogFiles - 1), ignored);
    for (int generation = kKeptLogFiles - 2; generation >= 0; --generation) {
        const fs::path from = rotatedName(folder, generation);
        if (fs::exists(from, ignored)) {
            fs::rename(from, rotatedName(folder, generation + 1), ignored);
        }
    }
    return !fs::exists(rotatedName(folder, 0), ignored);
}

std::string timeStamp() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() %
        1000;
    std::tm utc{};
#ifdef _WIN32
    gmtime_s(&utc, &seconds);
#else
    gmtime_r(&seconds, &utc);
#endif
    char text[40];
    const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    char fraction[8];
    std::snprintf(fraction, sizeof fraction, ".%03dZ", static_cast<int>(millis));
    return std::string(text, length) + fraction;
}

// Standard error's buffer while a log file is open: every byte goes on to the buffer it
// replaced at once, and each completed line to the log file as well.
class StandardErrorCopy : public std::streambuf {
public:
    explicit StandardErrorCopy(std::streambuf* original) : original_(original) {}
    std::streambuf* original() const { return original_; }

protected:
    int_type overflow(int_type ch) override {
        if (traits_type::eq_int_type(ch, traits_type::eof())) {
            return traits_type::not_eof(ch);
        }
        const char c = traits_type::to_char_type(ch);
        std::lock_guard hold(mutex_);
        original_->sputc(c);
        take(c);
        return ch;
    }

    std::streamsize xsputn(const char* text, std::streamsize count) override {
        std::lock_guard hold(mutex_);
        original_->sputn(text, count);
        for (std::streamsize i = 0; i < count; ++i) {
            take(text[i]);
        }
        return count;
    }

    int sync() override { return original_->pubsync(); }

private:
    void take(char c) {
        if (c == '\n') {
            appendToLogFile(partial_);
            partial_.clear();
        } else if (partial_.size() < kLongestLoggedLine) {
            partial_ += c;
        }
    }

    std::streambuf* original_;
    std::mutex mutex_;
    std::string partial_;
};

struct LogFile {
    std::mutex mutex;
    fs::path folder;
    std::optional<fs::path> path;
    std::ofstream out;
    std::uint64_t written = 0;
    StandardErrorCopy* errorCopy = nullptr;
};

// Never destroyed: lines are written while the process ends.
LogFile& logFile() {
    static auto* file = new LogFile;
    return *file;
}

bool openFresh(LogFile& log) {
    log.out.close();
    log.out.clear();
    log.written = 0;
    if (!rotate(log.folder)) {
        return false;
    }
    log.out.open(rotatedName(log.folder, 0), std::ios::binary | std::ios::trunc);
    return log.out.is_open();
}

} // namespace

std::optional<fs::path> startLogFile(const fs::path& folder) {
    LogFile& log = logFile();
    std::string reason;
    {
        std::lock_guard hold(log.mutex);
        log.folder = folder;
        log.path.reset();
        std::error_code error;
        fs::create_directories(folder, error);
        if (error) {
            reason = error.message();
        } else if (openFresh(log)) {
            log.path = rotatedName(folder, 0);
        } else {
            reason = "it cannot be written";
        }
    }
    if (!log.path) {
        std::cerr << "No log file: " << (folder / kLogFileName).string() << ": " << reason
                  << std::endl;
        return std::nullopt;
    }
    if (log.errorCopy == nullptr) {
        log.errorCopy = new StandardErrorCopy(std::cerr.rdbuf());
        std::cerr.rdbuf(log.errorCopy);
    }
    return log.path;
}

std::optional<fs::path> logFilePath() {
    LogFile& log = logFile();
    std::lock_guard hold(log.mutex);
    return log.path;
}

void appendToLogFile(std::string_view line) {
    LogFile& log = logFile();
    std::lock_guard hold(log.mutex);
    if (!log.path) {
        return;
    }
    const std::string entry = timeStamp() + " " +
                              withSecretsHidden(std::string(line.substr(0, kLongestLoggedLine))) +
                              "\n";
    if (log.written > 0 && log.written + entry.size() > kLogFileLimit && !openFresh(log)) {
        // The earlier files could not be moved along; rather no more lines than a file
        // that grows without end.
        log.out.close();
        log.path.reset();
        return;
    }
    log.out.write(entry.data(), static_cast<std::streamsize>(entry.size()));
    log.out.flush();
    log.written += entry.size();
}

void stopLogFile() {
    LogFile& log = logFile();
    if (log.errorCopy != nullptr) {
        std::cerr.rdbuf(log.errorCopy->original());
        // Kept: another thread may still be inside it.
        log.errorCopy = nullptr;
    }
    std::lock_guard hold(log.mutex);
    log.out.close();
    log.path.reset();
}

} // namespace lks
