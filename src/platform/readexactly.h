#pragma once
// Reads exactly so many bytes at a position of an open file, for the files of this layer that
// are read by position.

#include <cstddef>
#include <cstdint>
#include <filesystem>

namespace lks::platform_detail {

// Fills `out` with `count` bytes from `offset`. Throws std::system_error naming `path` for a
// failed read, and std::runtime_error when the file ends first.
#ifdef _WIN32
void readExactlyAt(void* handle, std::uint64_t offset, char* out, std::size_t count,
                   const std::filesystem::path& path);
#else
void readExactlyAt(int fd, std::uint64_t offset, char* out, std::size_t count,
                   const std::filesystem::path& path);
#endif

} // namespace lks::platform_detail
