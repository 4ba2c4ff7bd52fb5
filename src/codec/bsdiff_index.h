#pragma once
// Finds, for any piece of the new file, the longest stretch of the old file it begins with:
// the suffix arrays of the old file's parts, sorted with libdivsufsort on several cores. Each
// part indexes itself with 32-bit integers, so a file of any size is cut into parts below
// 2 GiB: half the memory of 64-bit indexes, at the cost of matches cut where a part ends.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace lks {

class OldFileIndex {
public:
    struct Match {
        std::int64_t position = 0;
        std::int64_t length = 0;
    };

    // The largest part the sorter's 32-bit integers can index.
    static constexpr std::int64_t kLargestPart = 0x7fffffff;

    // Keeps a view of old: it must outlive the index. Throws PatchError when sorting fails.
    // largestPart: below kLargestPart only to try the cutting on small files.
    explicit OldFileIndex(std::string_view old, std::int64_t largestPart = kLargestPart);
    ~OldFileIndex();
    OldFileIndex(const OldFileIndex&) = delete;
    OldFileIndex& operator=(const OldFileIndex&) = delete;

    // The longest prefix of pattern found in the old file, and where; safe from any thread.
    Match longestMatch(const std::uint8_t* pattern, std::int64_t length) const;

    // Length of the common prefix of a and b, up to limit bytes.
    static std::int64_t commonPrefix(const std::uint8_t* a, const std::uint8_t* b,
                                     std::int64_t limit);

private:
    class PartIndex;
    std::vector<std::unique_ptr<PartIndex>> parts_;
};

} // namespace lks
