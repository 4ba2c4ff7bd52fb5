#pragma once
// A file opened only for reading and read by position, so that a large file is never held
// whole and the file itself can never be changed through it.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace lks {

class ReadOnlyFile {
public:
    ReadOnlyFile() = default;
    ~ReadOnlyFile();
    ReadOnlyFile(const ReadOnlyFile&) = delete;
    ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;

    // Opens path; false, with the system's reason in openError(), when it cannot be opened.
    bool open(const std::filesystem::path& path);
    const std::optional<std::string>& openError() const { return openError_; }

    // The size when it was opened.
    std::uint64_t size() const { return size_; }

    // Fills `out` with exactly `count` bytes from `offset`. Throws std::system_error for a
    // failed read, and std::runtime_error when the file ends first (it shrank while open).
    void readAt(std::uint64_t offset, char* out, std::size_t count) const;

private:
    void close();

#ifdef _WIN32
    void* handle_ = nullptr;
#else
    int fd_ = -1;
#endif
    std::uint64_t size_ = 0;
    std::filesystem::path path_;
    std::optional<std::string> openError_;
};

} // namespace lks
