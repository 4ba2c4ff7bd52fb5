// Makes BSDIFF40 patches with the method of Colin Percival's "Naive differences of executable
// code": sort the old file's suffixes, then walk the new file looking for long approximate
// matches in the old one. Matched stretches become byte-wise differences (mostly zeros, which
// bzip2 packs tightly); whatever lies between them is copied verbatim into the extra block.

#include "codec/bsdiff.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <thread>
#include <vector>

#include "codec/bsdiff_format.h"
#include "codec/bsdiff_index.h"
#include "codec/bz2.h"
#include "codec/bz2_parallel.h"
#include "platform/thread.h"

namespace lks {
namespace {

using namespace bsdiff_format;

// A match found by the suffix search must beat the current alignment by more than this many
// bytes before a new alignment is worth a control triple.
constexpr std::int64_t kMinGain = 8;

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
    PatchBuilder(std::string_view old, std::string_view newer, const OldFileIndex& index)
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

    // Where the applier's old position stands after the last triple.
    std::int64_t finalOldPosition() const { return lastPosition_; }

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
    const OldFileIndex& index_;
    Blocks blocks_;

    std::int64_t scan_ = 0;
    std::int64_t matchLength_ = 0;
    std::int64_t matchPosition_ = 0;
    std::int64_t alignedScore_ = 0;
    std::int64_t lastScan_ = 0;
    std::int64_t lastPosition_ = 0;
    std::int64_t lastOffset_ = 0;
};

// The new file is scanned in a fixed number of slices, each on its own thread. A slice is
// scanned as if it were a whole file starting at old position 0, so where two slices meet
// the last triple of the first moves the old position back to 0. The count depends only on
// the size, so the same inputs always give the same patch.
constexpr std::int64_t kSliceSize = 2 * 1024 * 1024;
constexpr std::int64_t kMaxSlices = 4;

struct Slice {
    Blocks blocks;
    std::int64_t finalOldPosition = 0;
};

Slice scanSlice(std::string_view oldData, std::string_view slice, const OldFileIndex& index) {
    PatchBuilder builder(oldData, slice, index);
    Slice result;
    result.blocks = builder.run();
    result.finalOldPosition = builder.finalOldPosition();
    return result;
}

std::vector<Slice> scanInSlices(std::string_view oldData, std::string_view newData) {
    const OldFileIndex index(oldData);
    const auto newSize = static_cast<std::int64_t>(newData.size());
    const std::int64_t count = std::clamp<std::int64_t>(newSize / kSliceSize, 1, kMaxSlices);
    std::vector<Slice> slices(static_cast<std::size_t>(count));
    runInParallel("Bsdiff-Scan", slices.size(), [&](std::size_t part) {
        const auto i = static_cast<std::int64_t>(part);
        const auto begin = static_cast<std::size_t>(newSize * i / count);
        const auto end = static_cast<std::size_t>(newSize * (i + 1) / count);
        slices[part] = scanSlice(oldData, newData.substr(begin, end - begin), index);
    });
    return slices;
}

Blocks mergeSlices(std::vector<Slice>& slices) {
    Blocks merged = std::move(slices.front().blocks);
    for (std::size_t i = 0; i < slices.size(); ++i) {
        Blocks& part = i == 0 ? merged : slices[i].blocks;
        if (i + 1 < slices.size() && !part.control.empty()) {
            char* seek = part.control.data() + part.control.size() - 8;
            writeOffset(readOffset(seek) - slices[i].finalOldPosition, seek);
        }
        if (i > 0) {
            merged.control += part.control;
            merged.diff += part.diff;
            merged.extra += part.extra;
            part = Blocks{};
        }
    }
    return merged;
}

} // namespace

std::string bsdiffMake(std::string_view oldData, std::string_view newData) {
    // The suffix array is gone before the slices are merged, which keeps the peak low.
    std::vector<Slice> slices = scanInSlices(oldData, newData);
    const Blocks blocks = mergeSlices(slices);
    slices.clear();

    const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    const std::vector<std::string> compressed =
        bz2_detail::compressInBlocks({blocks.control, blocks.diff, blocks.extra}, 9, threads);
    const std::string& controlZ = compressed[0];
    const std::string& diffZ = compressed[1];
    const std::string& extraZ = compressed[2];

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
