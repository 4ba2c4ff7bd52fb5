/*
 * Builds a file's replacement under a unique hidden name beside it and renames it over the file on
 * commit. The file's contents stay untouched until that rename. open creates the temporary file,
 * write appends to it through a large buffer, and commit closes it, checks that the existing
 * target may be written, copies the target's permission bits and renames. If commit is never
 * reached, or throws before the rename, the destructor closes and deletes the temporary file.
 */
#include "patcher/ReplacementFile.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace lks {
namespace {

constexpr std::string_view kMarker = ".lkstmp-";
constexpr std::size_t kSuffixLength = 12;
constexpr std::size_t kWriteBufferSize = 1 << 20;

std::string randomSuffix() {
    static std::atomic<std::uint64_t> counter{0};
    thread_local std::mt19937_64 engine(
        std::random_device{}() ^
        static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
        std::hash<std::thread::id>{}(std::this_thread::get_id()));
    // Mixes a process-wide counter into the engine's draw, so the value does not rest on the
    // engine alone.
    const std::uint64_t value = engine() ^ (counter.fetch_add(1) * 0x9E3779B97F4A7C15ull);
    static constexpr char hex[] = "0123456789abcdef";
    std::string text(kSuffixLength, '0');
    // Takes the low 48 bits, four per character, lowest first: a value ending in 0x2f gives a
    // suffix starting "f2".
    for (std::size_t i = 0; i < kSuffixLength; ++i) {
        text[i] = hex[(value >> (4 * i)) & 0x0f];
    }
    return text;
}

[[noreturn]] void throwErrno(int error, const std::string& what) {
    throw std::system_error(error, std::generic_category(), what);
}

} // namespace

std::string systemErrorText(int error) {
    return std::generic_category().message(error);
}

bool isReplacementFileName(const std::string& fileName) {
    // The shortest possible name is 21 characters: a leading '.', the 8-character marker and the
    // 12-character suffix.
    if (fileName.size() < 1 + kMarker.size() + kSuffixLength || fileName.front() != '.') {
        return false;
    }
    const std::size_t markerAt = fileName.size() - kSuffixLength - kMarker.size();
    if (fileName.compare(markerAt, kMarker.size(), kMarker) != 0) {
        return false;
    }
    // The suffix must be lower-case hex, exactly as randomSuffix writes it, so a player's file
    // that merely contains the marker is not taken for a leftover.
    for (std::size_t i = fileName.size() - kSuffixLength; i < fileName.size(); ++i) {
        const char c = fileName[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

int removeLeftoverReplacements(const std::filesystem::path& directory) {
    int removed = 0;
    std::error_code error;
    std::filesystem::directory_iterator it(directory, error);
    // An error from the listing or from a check ends the scan, and the count removed so far is
    // returned.
    for (; !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
        if (isReplacementFileName(it->path().filename().string()) && it->is_regular_file(error) &&
            std::filesystem::remove(it->path(), error)) {
            ++removed;
        }
    }
    return removed;
}

ReplacementFile::ReplacementFile(std::filesystem::path target) : target_(std::move(target)) {}

ReplacementFile::~ReplacementFile() {
    if (!committed_) {
        discard();
    }
}

bool ReplacementFile::open() {
    // Calling open again on an open file keeps that file rather than making a second one.
    if (file_) {
        return true;
    }
    const std::filesystem::path directory = target_.parent_path();
    // Uses the same directory as the target, so the final rename never crosses file systems.
    const std::string base = "." + target_.filename().string() + std::string(kMarker);
    // Retries only when the name is already taken (EEXIST); any other failure stops at once.
    for (int attempt = 0; attempt < 16; ++attempt) {
        std::filesystem::path candidate = directory / (base + randomSuffix());
        // "x": fail rather than reuse a name that exists (C11 exclusive mode).
        errno = 0;
        file_ = std::fopen(candidate.string().c_str(), "wbx");
        if (file_) {
            temporary_ = std::move(candidate);
            std::setvbuf(file_, nullptr, _IOFBF, kWriteBufferSize);
            openError_.reset();
            return true;
        }
        if (errno != EEXIST) {
            break;
        }
    }
    // Falls back to EIO when fopen failed without setting errno.
    openError_ = systemErrorText(errno ? errno : EIO) + ": '" + target_.string() + "'";
    return false;
}

void ReplacementFile::write(std::string_view data) {
    // After a failed open, writes are dropped silently; the failure surfaces at commit.
    if (!file_ || data.empty()) {
        return;
    }
    errno = 0;
    if (std::fwrite(data.data(), 1, data.size(), file_) != data.size()) {
        throwErrno(errno ? errno : EIO, "Cannot write '" + temporary_.string() + "'");
    }
}

void ReplacementFile::commit() {
    // A commit without an earlier open creates the temporary file now and so installs an empty
    // file.
    if (!file_ && !open()) {
        throw std::runtime_error(*openError_);
    }
    errno = 0;
    // fclose flushes the buffered data, so a full disk can be reported here rather than by write.
    const int closeResult = std::fclose(file_);
    file_ = nullptr;
    if (closeResult != 0) {
        throwErrno(errno ? errno : EIO, "Cannot write '" + temporary_.string() + "'");
    }
    std::error_code error;
    const auto status = std::filesystem::status(target_, error);
    if (std::filesystem::exists(status)) {
        // The refusal is checked here, after the contents are complete and before the rename,
        // which would otherwise replace even a read-only file.
        if (std::optional<std::string> refused = targetWriteError()) {
            throw std::runtime_error(*refused);
        }
        std::filesystem::permissions(temporary_, status.permissions(),
                                     std::filesystem::perm_options::replace, error);
    }
    std::filesystem::rename(temporary_, target_, error);
    if (error) {
        throw std::system_error(error, "Cannot replace '" + target_.string() + "'");
    }
    // Set only after the rename, so a throw anywhere above leaves the destructor to delete the
    // temporary file.
    committed_ = true;
}

std::optional<std::string> ReplacementFile::targetWriteError() const {
    std::error_code error;
    if (!std::filesystem::exists(target_, error)) {
        return std::nullopt;
    }
    errno = 0;
    // "r+b" asks for write access without truncating, so the probe leaves the target's contents
    // unchanged.
    std::FILE* probe = std::fopen(target_.string().c_str(), "r+b");
    if (!probe) {
        return systemErrorText(errno ? errno : EACCES) + ": '" + target_.string() + "'";
    }
    std::fclose(probe);
    return std::nullopt;
}

void ReplacementFile::discard() {
    if (file_) {
        std::fclose(file_);
        file_ = nullptr;
    }
    if (!temporary_.empty()) {
        std::error_code ignored;
        std::filesystem::remove(temporary_, ignored);
    }
}

} // namespace lks
