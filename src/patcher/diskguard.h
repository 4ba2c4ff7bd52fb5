#pragma once
// Keeps a download from filling the disk. Data is decompressed to disk before the
// compressed copy's hash can be checked, so a bad mirror's small bzip2 bomb could otherwise
// grow until the file system is full and every other writer fails. A disk that is too full
// is the player's condition, not a mirror's fault: it is reported once, for the file.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

namespace lks {

// A file that would take its disk below the free space it must leave.
struct DiskShortage {
    std::uint64_t needed = 0;    // free space this file needs: its bytes and what it must leave
    std::uint64_t available = 0; // free space with nothing of this file written
};

// Thrown for a file the disk has no room for; no mirror is to blame.
class NotEnoughDiskSpace : public std::runtime_error {
public:
    explicit NotEnoughDiskSpace(DiskShortage shortage);
    DiskShortage shortage;
};

// "Not enough free disk space for NAME: needs N, free F", the sizes with their units.
std::string diskShortageLine(const std::string& name, const DiskShortage& shortage);

class DiskSpaceGuard {
public:
    // directory: where the data of one file is written.
    explicit DiskSpaceGuard(std::filesystem::path directory);

    // Call before writing `bytes` more of the file. The shortage when the write would take
    // the disk below the free space this file must leave; none to go on. Looks at the file
    // system only every few megabytes, so calling it for every piece costs nothing.
    std::optional<DiskShortage> beforeWriting(std::uint64_t bytes);

    // False when the file system could not hold `bytes` even empty: a size no file here can
    // have. True when it could, or when the file system cannot say.
    bool couldEverHold(std::uint64_t bytes) const;

    // The free space a download must leave: 5 % of the file system, at most 1 GiB. A player
    // with a big disk keeps a gigabyte; a small file system is not refused outright.
    static std::uint64_t marginFor(std::uint64_t capacity);
    // What one file must leave free, given the free space when it starts: the margin, or on a
    // disk the player has already filled past it, half of what is free. Small files still fit
    // there, and a bomb still cannot take the last bytes.
    static std::uint64_t reserveFor(std::uint64_t capacity, std::uint64_t availableAtStart);

private:
    std::filesystem::path directory_;
    std::uint64_t allowance_ = 0;
    std::uint64_t written_ = 0;
    std::optional<std::uint64_t> reserve_;
};

} // namespace lks
