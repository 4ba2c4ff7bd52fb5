#include "codec/bsdiff_index.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <new>

#include <divsufsort.h>

#include "codec/bsdiff.h"
#include "platform/thread.h"

#ifdef __linux__
#include <sys/mman.h>
#endif

namespace lks {

using Match = OldFileIndex::Match;

namespace {

// A fixed-size array on huge pages where the system offers them: the suffix sort and the
// searches jump all over it, and 2 MiB pages spare most TLB misses.
template <typename T> class HugeArray {
public:
    explicit HugeArray(std::size_t count) : count_(count) {
        constexpr std::size_t kHugePage = 2 * 1024 * 1024;
        const std::size_t bytes =
            (std::max<std::size_t>(count, 1) * sizeof(T) + kHugePage - 1) / kHugePage * kHugePage;
        data_ = static_cast<T*>(std::aligned_alloc(kHugePage, bytes));
        if (data_ == nullptr) {
            throw std::bad_alloc();
        }
#if defined(__linux__) && defined(MADV_HUGEPAGE)
        madvise(data_, bytes, MADV_HUGEPAGE);
#endif
    }
    ~HugeArray() {
        std::free(data_);
    }
    HugeArray(const HugeArray&) = delete;
    HugeArray& operator=(const HugeArray&) = delete;

    T* data() {
        return data_;
    }
    const T& operator[](std::size_t i) const {
        return data_[i];
    }

private:
    T* data_ = nullptr;
    std::size_t count_;
};

} // namespace

std::int64_t OldFileIndex::commonPrefix(const std::uint8_t* a, const std::uint8_t* b,
                                        std::int64_t limit) {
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

// The suffix array of one part of the old file, with the start of every one- and two-byte
// prefix group so a search begins inside the group of its first two bytes.
class OldFileIndex::PartIndex {
public:
    PartIndex(std::string_view part, std::int64_t base)
        : old_(reinterpret_cast<const std::uint8_t*>(part.data())),
          size_(static_cast<std::int64_t>(part.size())), base_(base), suffixes_(part.size()) {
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

    // The longest prefix of pattern that occurs in this part, and where in the old file.
    OldFileIndex::Match longestMatch(const std::uint8_t* pattern, std::int64_t length) const {
        if (size_ == 0 || length == 0) {
            return {};
        }
        std::int64_t lo = 0;
        std::int64_t hi = size_; // half-open group [lo, hi)
        std::int64_t groupPrefix = 0;
        const int first = pattern[0];
        const int pair = length >= 2 ? (first << 8) | pattern[1] : -1;
        if (pair >= 0 && pairStart_[pair] < pairStart_[pair + 1]) {
            lo = pairStart_[pair];
            hi = pairStart_[pair + 1];
            groupPrefix = 2;
        } else if (byteStart_[first] < byteStart_[first + 1]) {
            lo = byteStart_[first];
            hi = byteStart_[first + 1];
            groupPrefix = 1;
        }
        --hi;
        // Every suffix between lo and hi shares at least the shorter of their common prefixes
        // with the pattern, so each comparison starts past that many bytes. The group's own
        // prefix is where that starts; the two ends are only measured if they end up as the
        // candidates, which spares two cache misses in most searches.
        std::int64_t lowLength = groupPrefix;
        std::int64_t highLength = groupPrefix;
        bool lowMeasured = false;
        bool highMeasured = false;
        while (hi - lo > 1) {
            const std::int64_t mid = lo + (hi - lo) / 2;
            const std::int64_t start = suffixes_[mid];
            const std::int64_t common =
                prefixWith(start, pattern, length, std::min(lowLength, highLength));
            const std::int64_t suffixLength = size_ - start;
            const bool before = common == std::min(suffixLength, length)
                                    ? suffixLength < length
                                    : old_[start + common] < pattern[common];
            if (before) {
                lo = mid;
                lowLength = common;
                lowMeasured = true;
            } else {
                hi = mid;
                highLength = common;
                highMeasured = true;
            }
        }
        if (!lowMeasured) {
            lowLength = prefixWith(suffixes_[lo], pattern, length, 0);
        }
        if (!highMeasured) {
            highLength = prefixWith(suffixes_[hi], pattern, length, 0);
        }
        return lowLength > highLength ? OldFileIndex::Match{base_ + suffixes_[lo], lowLength}
                                      : OldFileIndex::Match{base_ + suffixes_[hi], highLength};
    }

private:
    // Length of the common prefix of the suffix at start and the pattern, known to be at
    // least `known`.
    std::int64_t prefixWith(std::int64_t start, const std::uint8_t* pattern, std::int64_t length,
                            std::int64_t known) const {
        const std::int64_t limit = std::min(size_ - start, length);
        known = std::min(known, limit);
        return known + commonPrefix(old_ + start + known, pattern + known, limit - known);
    }

    const std::uint8_t* old_;
    std::int64_t size_;
    std::int64_t base_;
    HugeArray<saidx_t> suffixes_;
    std::array<std::uint32_t, 257> byteStart_{};
    std::vector<std::uint32_t> pairStart_;
};

namespace {

// Parts are sorted side by side. Their number depends only on the file's size, so a patch
// never depends on the machine that made it. A match is cut where a part ends; the scan
// then simply finds its continuation in the next part, at the same alignment. Past 4 GiB
// there are more parts than two, none of them as large as the sorter's bound.
constexpr std::int64_t kPartSize = 2 * 1024 * 1024;
constexpr std::int64_t kMaxParts = 2;

} // namespace

OldFileIndex::OldFileIndex(std::string_view old, std::int64_t largestPart) {
    const auto size = static_cast<std::int64_t>(old.size());
    const std::int64_t count = std::max(std::clamp<std::int64_t>(size / kPartSize, 1, kMaxParts),
                                        (size + largestPart - 1) / largestPart);
    parts_.resize(static_cast<std::size_t>(count));
    runInParallel("Bsdiff-Index", parts_.size(), [&](std::size_t index) {
        const auto i = static_cast<std::int64_t>(index);
        const std::int64_t begin = size * i / count;
        const std::int64_t end = size * (i + 1) / count;
        const std::string_view part =
            old.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
        parts_[index] = std::make_unique<PartIndex>(part, begin);
    });
}

OldFileIndex::~OldFileIndex() = default;

Match OldFileIndex::longestMatch(const std::uint8_t* pattern, std::int64_t length) const {
    Match best;
    for (const auto& part : parts_) {
        const Match match = part->longestMatch(pattern, length);
        if (match.length > best.length) {
            best = match;
        }
    }
    return best;
}

} // namespace lks
