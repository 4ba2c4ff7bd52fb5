#pragma once
// Keeps a download from filling the disk. Data is decompressed to disk before the
// compressed copy's hash can be checked, so a bad mirror's small bzip2 bomb could otherwise
// grow until the file system is full and every other writer fails.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace lks {

class DiskSpaceGuard {
public:
    // directory: where the data is written.
    explicit DiskSpaceGuard(std::filesystem::path directory);

    // Call before writing `bytes` more. The reason to stop when the write would leave less
    // free space than the margin; none to go on. Looks at the file system only every few
    // megabytes, so calling it for every piece costs nothing.
    std::optional<std::string> beforeWriting(std::uint64_t bytes);

    // The free space a download must leave: 5 % of the file system, at most 1 GiB. A player
    // with a big disk keeps a gigabyte; a small file system is not refused outright.
    static std::uint64_t marginFor(std::uint64_t capacity);

private:
    std::filesystem::path directory_;
    std::uint64_t allowance_ = 0;
};

} // namespace lks
