#include "patcher/diskguard.h"

#include <algorithm>
#include <cstdio>
#include <system_error>

namespace lks {
namespace {

constexpr std::uint64_t kKiB = std::uint64_t{1} << 10;
constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
constexpr std::uint64_t kMaxMargin = kGiB;
// How much may be written between two looks at the file system.
constexpr std::uint64_t kCheckEvery = 8 * kMiB;

std::string sizeText(std::uint64_t bytes) {
    if (bytes < kKiB) {
        return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
    }
    const char* unit = "KiB";
    double value = static_cast<double>(bytes) / static_cast<double>(kKiB);
    if (bytes >= kGiB) {
        unit = "GiB";
        value = static_cast<double>(bytes) / static_cast<double>(kGiB);
    } else if (bytes >= kMiB) {
        unit = "MiB";
        value = static_cast<double>(bytes) / static_cast<double>(kMiB);
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.1f %s", value, unit);
    return text;
}

} // namespace

NotEnoughDiskSpace::NotEnoughDiskSpace(DiskShortage shortage_)
    : std::runtime_error("Not enough free disk space: needs " + sizeText(shortage_.needed) +
                         ", free " + sizeText(shortage_.available)),
      shortage(shortage_) {}

std::string diskShortageLine(const std::string& name, const DiskShortage& shortage) {
    return "Not enough free disk space for " + name + ": needs " + sizeText(shortage.needed) +
           ", free " + sizeText(shortage.available);
}

DiskSpaceGuard::DiskSpaceGuard(std::filesystem::path directory)
    : directory_(directory.empty() ? std::filesystem::path(".") : std::move(directory)) {}

std::uint64_t DiskSpaceGuard::marginFor(std::uint64_t capacity) {
    return std::min(kMaxMargin, capacity / 20);
}

std::uint64_t DiskSpaceGuard::reserveFor(std::uint64_t capacity, std::uint64_t availableAtStart) {
    const std::uint64_t margin = marginFor(capacity);
    return availableAtStart >= margin ? margin : availableAtStart / 2;
}

bool DiskSpaceGuard::couldEverHold(std::uint64_t bytes) const {
    std::error_code error;
    const std::filesystem::space_info space = std::filesystem::space(directory_, error);
    return error || space.capacity == 0 || bytes <= space.capacity;
}

std::optional<DiskShortage> DiskSpaceGuard::beforeWriting(std::uint64_t bytes) {
    if (bytes <= allowance_) {
        allowance_ -= bytes;
        written_ += bytes;
        return std::nullopt;
    }
    std::error_code error;
    const std::filesystem::space_info space = std::filesystem::space(directory_, error);
    if (error) {
        // A file system that cannot say how full it is: the write itself will tell.
        allowance_ = kCheckEvery;
        written_ += bytes;
        return std::nullopt;
    }
    if (!reserve_) {
        reserve_ = reserveFor(space.capacity, space.available);
    }
    const std::uint64_t wanted = bytes + *reserve_;
    if (space.available < wanted) {
        // What this file wrote so far goes with it, so the disk has that much more.
        return DiskShortage{written_ + wanted, space.available + written_};
    }
    // Later writes may use what is left above the reserve, but never more than kCheckEvery
    // before the next look: other writers share the disk.
    allowance_ = std::min(space.available - wanted, kCheckEvery);
    written_ += bytes;
    return std::nullopt;
}

} // namespace lks
