// Makes BSDIFF40 patches with the method of Colin Percival's "Naive differences of executable
// code": sort the old file's suffixes, then walk the new file looking for long approximate
// matches in the old one. Matched stretches become byte-wise differences (mostly zeros, which
// bzip2 packs tightly); whatever lies between them is copied verbatim into the extra block.

#include "platform/bsdiff.h"
#include "platform/bsdiff_format.h"
#include "platform/bz2.h"

#include <divsufsort.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <future>
#include <limits>
#include <vector>

namespace lks {
namespace {

using namespace bsdiff_format;

// A match found by the suffix search must beat the current alignment by more than this many
// bytes before a new alignment is worth a control triple.
constexpr std::int64_t kMinGain = 8;

std::int64_t commonPrefix(const std::uint8_t* a, const std::uint8_t* b, std::int64_t limit) {
    std::int64_t i = 0;
    while (i + 8 <= limit) {
        std::uint64_t x;
        std::uint64_t y;
        std::memcpy(&x, a + i, 8);
        std::memcpy(&y, b + i, 8);
        if (x != y) {
            return i + (__builtin_ctzll(x ^ y) >> 3);
        }
        i += 8;
    }
    while (i < limit && a[i] == b[i]) {
        ++i;
    }
    return i;
}

// The old file's suffix array, with the start of every one- and two-byte prefix group so a
// search begins inside the group of its first two bytes instead of the whole array.
class SuffixIndex {
public:
    explicit SuffixIndex(std::string_view old)
        : old_(reinterpret_cast<const std::uint8_t*>(old.data())),
          size_(static_cast<std::int64_t>(old.size())), suffixes_(old.size()) {
        if (size_ == 0) {
            return;
        }
        if (divsufsort(old_, suffixes_.data(), static_cast<saidx_t>(size_)) != 0) {
            throw PatchError("suffix sorting of the old file failed");
        }
        std::vector<std::uint32_t> pairCount(65536, 0);
        std::array<std::uint32_t, 256> byteCount{};
        for (std::int64_t i = 0; i + 1 < size_; ++i) {
            ++pairCount[(old_[i] << 8) | old_[i + 1]];
        }
        for (std::int64_t i = 0; i < size_; ++i) {
            ++byteCount[old_[i]];
        }
        const std::uint8_t last = old_[size_ - 1];
        std::uint32_t position = 0;
        pairStart_.assign(65537, 0);
        for (int first = 0; first < 256; ++first) {
            byteStart_[first] = position;
            // The one-byte suffix at the very end sorts before every longer suffix it begins.
            std::uint32_t inner = position + (first == last ? 1 : 0);
            for (int second = 0; second < 256; ++second) {
                pairStart_[(first << 8) | second] = inner;
                inner += pairCount[(first << 8) | second];
            }
            position += byteCount[first];
        }
        byteStart_[256] = position;
        pairStart_[65536] = position;
    }

    struct Match {
        std::int64_t position = 0;
        std::int64_t length = 0;
    };

    // The longest prefix of pattern that occurs in the old file, and where.
    Match longestMatch(const std::uint8_t* pattern, std::int64_t length) const {
        if (size_ == 0 || length == 0) {
            return {};
        }
        std::int64_t lo = 0;
        std::int64_t hi = size_; // half-open group [lo, hi)
        const int first = pattern[0];
        if (length >= 2 &&
            pairStart_[(first << 8) | pattern[1]] < pairStart_[((first << 8) | pattern[1]) + 1]) {
            lo = pairStart_[(first << 8) | pattern[1]];
            hi = pairStart_[((first << 8) | pattern[1]) + 1];
        } else if (byteStart_[first] < byteStart_[first + 1]) {
            lo = byteStart_[first];
            hi = byteStart_[first + 1];
        }
        --hi;
        while (hi - lo > 1) {
            const std::int64_t mid = lo + (hi - lo) / 2;
            if (suffixBefore(suffixes_[mid], pattern, length)) {
                lo = mid;
            } else {
                hi = mid;
            }
        }
        const Match low = matchAt(suffixes_[lo], pattern, length);
        const Match high = matchAt(suffixes_[hi], pattern, length);
        return low.length > high.length ? low : high;
    }

private:
    bool suffixBefore(std::int64_t start, const std::uint8_t* pattern, std::int64_t length) const {
        const std::int64_t suffixLength = size_ - start;
        const std::int64_t n = std::min(suffixLength, length);
        const int order = std::memcmp(old_ + start, pattern, static_cast<std::size_t>(n));
        return order < 0 || (order == 0 && suffixLength < length);
    }

    Match matchAt(std::int64_t start, const std::uint8_t* pattern, std::int64_t length) const {
        return {start, commonPrefix(old_ + start, pattern, std::min(size_ - start, length))};
    }

    const std::uint8_t* old_;
    std::int64_t size_;
    std::vector<saidx_t> suffixes_;
    std::array<std::uint32_t, 257> byteStart_{};
    std::vector<std::uint32_t> pairStart_;
};

struct Blocks {
    std::string control;
    std::string diff;
    std::string extra;
};

void appendTriple(std::string& control, std::int64_t add, std::int64_t copy, std::int64_t seek) {
    char bytes[kTripleSize];
    writeOffset(add, bytes);
    writeOffset(copy, bytes + 8);
    writeOffset(seek, bytes + 16);
    control.append(bytes, kTripleSize);
}

class PatchBuilder {
public:
    PatchBuilder(std::string_view old, std::string_view newer, const SuffixIndex& index)
        : old_(reinterpret_cast<const std::uint8_t*>(old.data())),
          new_(reinterpret_cast<const std::uint8_t*>(newer.data())),
          oldSize_(static_cast<std::int64_t>(old.size())),
          newSize_(static_cast<std::int64_t>(newer.size())), index_(index) {}

    Blocks run() {
        blocks_.diff.reserve(static_cast<std::size_t>(newSize_));
        while (scan_ < newSize_) {
            findNextAlignment();
            if (matchLength_ != alignedScore_ || scan_ == newSize_) {
                emitStretch();
            }
        }
        return std::move(blocks_);
    }

private:
    bool sameAt(std::int64_t newPos, std::int64_t offset) const {
        const std::int64_t oldPos = newPos + offset;
        return oldPos >= 0 && oldPos < oldSize_ && old_[oldPos] == new_[newPos];
    }

    // Moves scan_ forward until the suffix search finds a match that is clearly better than
    // simply continuing the previous alignment (lastOffset_).
    void findNextAlignment() {
        std::int64_t scored = scan_ += matchLength_;
        alignedScore_ = 0;
        for (; scan_ < newSize_; ++scan_) {
            const auto match = index_.longestMatch(new_ + scan_, newSize_ - scan_);
            matchPosition_ = match.position;
            matchLength_ = match.length;
            for (; scored < scan_ + matchLength_; ++scored) {
                if (sameAt(scored, lastOffset_)) {
                    ++alignedScore_;
                }
            }
            if ((matchLength_ == alignedScore_ && matchLength_ != 0) ||
                matchLength_ > alignedScore_ + kMinGain) {
                break;
            }
            if (sameAt(scan_, lastOffset_)) {
                --alignedScore_;
            }
        }
    }

    // Writes the stretch from lastScan_ up to the new match: an approximate forward extension
    // of the previous match, then literal bytes, with the new match extended backwards.
    void emitStretch() {
        std::int64_t forward = 0;
        {
            std::int64_t same = 0;
            std::int64_t best = 0;
            for (std::int64_t i = 0; lastScan_ + i < scan_ && lastPosition_ + i < oldSize_;) {
                if (old_[lastPosition_ + i] == new_[lastScan_ + i]) {
                    ++same;
                }
                ++i;
                if (same * 2 - i > best * 2 - forward) {
                    best = same;
                    forward = i;
                }
            }
        }

        std::int64_t backward = 0;
        if (scan_ < newSize_) {
            std::int64_t same = 0;
            std::int64_t best = 0;
            for (std::int64_t i = 1; scan_ >= lastScan_ + i && matchPosition_ >= i; ++i) {
                if (old_[matchPosition_ - i] == new_[scan_ - i]) {
                    ++same;
                }
                if (same * 2 - i > best * 2 - backward) {
                    best = same;
                    backward = i;
                }
            }
        }

        // Where the two extensions overlap, split the overlap where the forward one stops
        // paying off compared with the backward one.
        if (lastScan_ + forward > scan_ - backward) {
            const std::int64_t overlap = (lastScan_ + forward) - (scan_ - backward);
            std::int64_t balance = 0;
            std::int64_t best = 0;
            std::int64_t split = 0;
            for (std::int64_t i = 0; i < overlap; ++i) {
                if (new_[lastScan_ + forward - overlap + i] ==
                    old_[lastPosition_ + forward - overlap + i]) {
                    ++balance;
                }
                if (new_[scan_ - backward + i] == old_[matchPosition_ - backward + i]) {
                    --balance;
                }
                if (balance > best) {
                    best = balance;
                    split = i + 1;
                }
            }
            forward += split - overlap;
            backward -= split;
        }

        const std::size_t diffStart = blocks_.diff.size();
        blocks_.diff.resize(diffStart + static_cast<std::size_t>(forward));
        char* diff = blocks_.diff.data() + diffStart;
        for (std::int64_t i = 0; i < forward; ++i) {
            diff[i] = static_cast<char>(new_[lastScan_ + i] - old_[lastPosition_ + i]);
        }
        const std::int64_t literal = (scan_ - backward) - (lastScan_ + forward);
        blocks_.extra.append(reinterpret_cast<const char*>(new_ + lastScan_ + forward),
                             static_cast<std::size_t>(literal));
        appendTriple(blocks_.control, forward, literal,
                     (matchPosition_ - backward) - (lastPosition_ + forward));

        lastScan_ = scan_ - backward;
        lastPosition_ = matchPosition_ - backward;
        lastOffset_ = matchPosition_ - scan_;
    }

    const std::uint8_t* old_;
    const std::uint8_t* new_;
    std::int64_t oldSize_;
    std::int64_t newSize_;
    const SuffixIndex& index_;
    Blocks blocks_;

    std::int64_t scan_ = 0;
    std::int64_t matchLength_ = 0;
    std::int64_t matchPosition_ = 0;
    std::int64_t alignedScore_ = 0;
    std::int64_t lastScan_ = 0;
    std::int64_t lastPosition_ = 0;
    std::int64_t lastOffset_ = 0;
};

} // namespace

std::string bsdiffMake(std::string_view oldData, std::string_view newData) {
    constexpr auto kMaxInput = static_cast<std::size_t>(std::numeric_limits<saidx_t>::max());
    if (oldData.size() >= kMaxInput || newData.size() >= kMaxInput) {
        throw PatchError("file is too large to make a patch from (2 GiB at most)");
    }
    Blocks blocks;
    {
        const SuffixIndex index(oldData);
        blocks = PatchBuilder(oldData, newData, index).run();
    }

    // The three blocks are independent bzip2 streams: compress them side by side.
    auto extraJob = std::async(std::launch::async, [&] { return bz2Compress(blocks.extra, 9); });
    std::string diffZ;
    std::string controlZ;
    try {
        diffZ = bz2Compress(blocks.diff, 9);
        controlZ = bz2Compress(blocks.control, 9);
    } catch (...) {
        extraJob.wait();
        throw;
    }
    const std::string extraZ = extraJob.get();

    std::string patch(kHeaderSize, '\0');
    std::memcpy(patch.data(), kMagic.data(), kMagic.size());
    writeOffset(static_cast<std::int64_t>(controlZ.size()), patch.data() + 8);
    writeOffset(static_cast<std::int64_t>(diffZ.size()), patch.data() + 16);
    writeOffset(static_cast<std::int64_t>(newData.size()), patch.data() + 24);
    patch.reserve(kHeaderSize + controlZ.size() + diffZ.size() + extraZ.size());
    patch += controlZ;
    patch += diffZ;
    patch += extraZ;
    return patch;
}

} // namespace lks
