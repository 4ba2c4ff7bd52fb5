#pragma once
// A file for scratch data in a folder the caller chooses: beside the output it serves, on the
// disk that has room for it, never in a system folder a normal user may not write to (the C
// runtime's tmpfile() on Windows uses the root of the drive). It is written from the start,
// then read back by position. No other program opens it by name, and it is gone once closed
// or once the process ends.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace lks {

class ScratchFile {
public:
    ScratchFile() = default;
    ~ScratchFile();
    ScratchFile(const ScratchFile&) = delete;
    ScratchFile& operator=(const ScratchFile&) = delete;

    // Makes the file in folder; false, with the system's reason in openError(), when it
    // cannot be made there.
    bool open(const std::filesystem::path& folder);
    const std::optional<std::string>& openError() const { return openError_; }

    // Appends; throws std::system_error when the disk refuses (a full disk among them).
    void append(const char* data, std::size_t size);
    std::uint64_t size() const { return size_; }

    // Fills `out` with exactly `count` bytes from `offset`, which lie within size(). Throws
    // std::system_error for a failed read (and std::runtime_error should the file end first).
    void readAt(std::uint64_t offset, char* out, std::size_t count) const;

private:
    void close();

#ifdef _WIN32
    void* handle_ = nullptr;
#else
    int fd_ = -1;
#endif
    std::uint64_t size_ = 0;
    std::filesystem::path folder_;
    std::optional<std::string> openError_;
};

} // namespace lks
