#include "patcher/diskguard.h"

#include <algorithm>
#include <system_error>

namespace lks {
namespace {

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
constexpr std::uint64_t kMaxMargin = std::uint64_t{1} << 30;
// How much may be written between two looks at the file system.
constexpr std::uint64_t kCheckEvery = 8 * kMiB;

} // namespace

DiskSpaceGuard::DiskSpaceGuard(std::filesystem::path directory)
    : directory_(directory.empty() ? std::filesystem::path(".") : std::move(directory)) {}

std::uint64_t DiskSpaceGuard::marginFor(std::uint64_t capacity) {
    return std::min(kMaxMargin, capacity / 20);
}

std::optional<std::string> DiskSpaceGuard::beforeWriting(std::uint64_t bytes) {
    if (bytes <= allowance_) {
        allowance_ -= bytes;
        return std::nullopt;
    }
    std::error_code error;
    const std::filesystem::space_info space = std::filesystem::space(directory_, error);
    if (error) {
        // A file system that cannot say how full it is: the write itself will tell.
        allowance_ = kCheckEvery;
        return std::nullopt;
    }
    const std::uint64_t margin = marginFor(space.capacity);
    const std::uint64_t wanted = bytes + margin;
    if (space.available < wanted) {
        return "Not enough free disk space: writing on would leave less than " +
               std::to_string((margin + kMiB - 1) / kMiB) + " MiB free on the disk of '" +
               directory_.string() + "'";
    }
    // Later writes may use what is left above the margin, but never more than kCheckEvery
    // before the next look: other writers share the disk.
    allowance_ = std::min(space.available - wanted, kCheckEvery);
    return std::nullopt;
}

} // namespace lks
