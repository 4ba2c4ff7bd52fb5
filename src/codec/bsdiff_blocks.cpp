#include "codec/bsdiff_blocks.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "codec/bsdiff_format.h"
#include "codec/bz2_sequential.h"

namespace lks {
namespace {

using namespace bsdiff_format;

constexpr std::size_t kReadPiece = std::size_t{4} << 20;
// Literal bytes are held back this long before they go to the extra block: a block found
// later may start up to a block earlier than where it was found.
constexpr std::size_t kHeldLiterals = std::size_t{1} << 20;
// Candidates with the right hash checked against the old file before giving up on a place.
constexpr int kCandidatesTried = 4;

// A polynomial hash over a window of bytes, rolled one byte at a time. Each byte counts one
// more than its value, so that runs of zeros of different lengths differ.
class RollingHash {
public:
    explicit RollingHash(std::size_t width) {
        outFactor_ = 1;
        for (std::size_t i = 1; i < width; ++i) {
            outFactor_ *= kFactor;
        }
    }

    static std::uint64_t of(const unsigned char* bytes, std::size_t width) {
        std::uint64_t hash = 0;
        for (std::size_t i = 0; i < width; ++i) {
            hash = hash * kFactor + bytes[i] + 1;
        }
        return hash;
    }

    std::uint64_t roll(std::uint64_t hash, unsigned char out, unsigned char in) const {
        return (hash - (std::uint64_t{out} + 1) * outFactor_) * kFactor + in + 1;
    }

private:
    static constexpr std::uint64_t kFactor = 0x9e3779b97f4a7c15ULL;
    std::uint64_t outFactor_ = 1;
};

// Spreads every bit of the polynomial hash over the slot and the tag.
std::uint64_t mix(std::uint64_t hash) {
    hash ^= hash >> 33;
    hash *= 0xff51afd7ed558ccdULL;
    hash ^= hash >> 33;
    hash *= 0xc4ceb9fe1a85ec53ULL;
    hash ^= hash >> 33;
    return hash;
}

std::uint64_t slotCount(std::uint64_t oldSize, std::size_t blockSize) {
    const std::uint64_t blocks = oldSize / blockSize;
    std::uint64_t slots = 1024;
    while (slots < blocks + blocks / 2) {
        slots *= 2;
    }
    return slots;
}

// Where each aligned block of the old file lies, by hash: an open-addressed table of 8-byte
// entries, the block's number in the low 40 bits and 24 bits of its hash above as a tag.
class BlockIndex {
public:
    BlockIndex(BsdiffOldSource& old, std::size_t blockSize)
        : slots_(slotCount(old.size(), blockSize)), mask_(slots_.size() - 1) {
        const std::uint64_t blocks = old.size() / blockSize;
        std::vector<char> piece(kReadPiece - kReadPiece % blockSize);
        for (std::uint64_t block = 0; block < blocks;) {
            const std::uint64_t count =
                std::min<std::uint64_t>(blocks - block, piece.size() / blockSize);
            old.readAt(block * blockSize, piece.data(),
                       static_cast<std::size_t>(count * blockSize));
            for (std::uint64_t i = 0; i < count; ++i) {
                const auto* bytes =
                    reinterpret_cast<const unsigned char*>(piece.data() + i * blockSize);
                insert(mix(RollingHash::of(bytes, blockSize)), block + i);
            }
            block += count;
        }
    }

    // Up to `most` blocks whose hash may be this one, first inserted first.
    int find(std::uint64_t mixed, std::uint64_t* found, int most) const {
        int count = 0;
        const std::uint64_t tag = mixed >> kTagShift;
        for (std::uint64_t slot = mixed & mask_; slots_[slot] != 0 && count < most;
             slot = (slot + 1) & mask_) {
            if (slots_[slot] >> kTagShift == tag) {
                found[count++] = (slots_[slot] & kBlockMask) - 1;
            }
        }
        return count;
    }

private:
    static constexpr int kTagShift = 40;
    static constexpr std::uint64_t kBlockMask = (std::uint64_t{1} << kTagShift) - 1;

    void insert(std::uint64_t mixed, std::uint64_t block) {
        const std::uint64_t tag = mixed >> kTagShift;
        std::uint64_t slot = mixed & mask_;
        while (slots_[slot] != 0) {
            // Blocks alike (runs of one byte, repeated records) keep the first: any of them
            // grows into the same stretch.
            if (slots_[slot] >> kTagShift == tag) {
                return;
            }
            slot = (slot + 1) & mask_;
        }
        slots_[slot] = (tag << kTagShift) | (block + 1);
    }

    std::vector<std::uint64_t> slots_;
    std::uint64_t mask_;
};

// The newer version read forward through a buffer that keeps from a given position on.
class ForwardWindow {
public:
    explicit ForwardWindow(BsdiffOldSource& source) : source_(source), size_(source.size()) {}

    std::uint64_t size() const { return size_; }

    // Makes [at, at + count) readable (cut at the end of the file); bytes before keepFrom may
    // go.
    void need(std::uint64_t keepFrom, std::uint64_t at, std::uint64_t count) {
        const std::uint64_t end = std::min(size_, at + count);
        if (end <= start_ + buffer_.size()) {
            return;
        }
        const auto drop = static_cast<std::size_t>(
            std::min<std::uint64_t>(keepFrom > start_ ? keepFrom - start_ : 0, buffer_.size()));
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(drop));
        start_ += drop;
        const std::uint64_t loaded = start_ + buffer_.size();
        const std::uint64_t target = std::min(size_, std::max(end, loaded + kReadPiece));
        const std::size_t old = buffer_.size();
        buffer_.resize(old + static_cast<std::size_t>(target - loaded));
        source_.readAt(loaded, reinterpret_cast<char*>(buffer_.data() + old),
                       static_cast<std::size_t>(target - loaded));
    }

    const unsigned char* at(std::uint64_t position) const {
        return buffer_.data() + (position - start_);
    }

private:
    BsdiffOldSource& source_;
    std::uint64_t size_;
    std::uint64_t start_ = 0;
    std::vector<unsigned char> buffer_;
};

// One of the three blocks of the patch, compressed into its spill as it is produced.
class SpilledBlock {
public:
    explicit SpilledBlock(std::unique_ptr<BsdiffSpill> spill)
        : spill_(std::move(spill)), compressor_(
                                        [this](std::string_view piece) {
                                            spill_->append(piece);
                                            written_ += piece.size();
                                        },
                                        9) {}

    void feed(std::string_view bytes) { compressor_.feed(bytes); }
    void feedZeros(std::uint64_t count) {
        static const std::array<char, 64 * 1024> zeros{};
        while (count > 0) {
            const auto piece =
                static_cast<std::size_t>(std::min<std::uint64_t>(count, zeros.size()));
            compressor_.feed(std::string_view(zeros.data(), piece));
            count -= piece;
        }
    }
    // Ends the stream; the compressed size.
    std::uint64_t finish() {
        compressor_.finish();
        return written_;
    }
    void copyTo(const BsdiffSink& sink) { spill_->giveBack(sink); }

private:
    std::unique_ptr<BsdiffSpill> spill_;
    Bz2StreamCompressor compressor_;
    std::uint64_t written_ = 0;
};

class BlockMatcher {
public:
    BlockMatcher(BsdiffOldSource& old, BsdiffOldSource& newer, std::size_t blockSize,
                 const BsdiffSpillMaker& spills)
        : control(spills()), diff(spills()), extra(spills()), old_(old), newer_(newer),
          block_(blockSize), hash_(blockSize), index_(old, blockSize), oldBytes_(kReadPiece) {}

    void run() {
        const std::uint64_t size = newer_.size();
        std::uint64_t position = 0;
        bool rolling = false;
        std::uint64_t hash = 0;
        while (position + block_ <= size) {
            newer_.need(flushed_, position, block_ + 1);
            if (!rolling) {
                hash = RollingHash::of(newer_.at(position), block_);
                rolling = true;
            }
            if (const auto end = tryMatch(position, mix(hash))) {
                position = *end;
                rolling = false;
                continue;
            }
            if (position - flushed_ > kHeldLiterals + block_) {
                flushLiterals(position - block_);
            }
            if (position + block_ < size) {
                hash = hash_.roll(hash, *newer_.at(position), *newer_.at(position + block_));
            }
            ++position;
        }
        // The last stretch: whatever follows the last match is extra, and nothing is sought.
        newer_.need(flushed_, flushed_, size - flushed_);
        flushLiterals(size);
        writeTriple(0);
    }

    SpilledBlock control;
    SpilledBlock diff;
    SpilledBlock extra;

private:
    // When an old block with this hash really lies at `position`, takes the whole stretch
    // around it that the two share and returns where it ends in the newer version.
    std::optional<std::uint64_t> tryMatch(std::uint64_t position, std::uint64_t mixed) {
        std::uint64_t candidates[kCandidatesTried];
        const int count = index_.find(mixed, candidates, kCandidatesTried);
        for (int i = 0; i < count; ++i) {
            const std::uint64_t oldAt = candidates[i] * block_;
            old_.readAt(oldAt, oldBytes_.data(), block_);
            if (std::memcmp(oldBytes_.data(), newer_.at(position), block_) == 0) {
                return takeStretch(position, oldAt);
            }
        }
        return std::nullopt;
    }

    std::uint64_t takeStretch(std::uint64_t newAt, std::uint64_t oldAt) {
        // Backwards, over literals not yet given away and not into the previous stretch.
        const std::uint64_t floor = std::max(flushed_, lastNewEnd_);
        std::uint64_t back = std::min<std::uint64_t>({newAt - floor, oldAt, block_ - 1});
        if (back > 0) {
            old_.readAt(oldAt - back, oldBytes_.data(), static_cast<std::size_t>(back));
            std::uint64_t same = 0;
            while (same < back && oldBytes_[static_cast<std::size_t>(back - 1 - same)] ==
                                      static_cast<char>(*newer_.at(newAt - 1 - same))) {
                ++same;
            }
            back = same;
        }
        const std::uint64_t newStart = newAt - back;
        const std::uint64_t oldStart = oldAt - back;
        flushLiterals(newStart);
        // The literals before this stretch end the previous triple.
        writeTriple(static_cast<std::int64_t>(oldStart) - static_cast<std::int64_t>(lastOldEnd_));

        // Forwards, a piece at a time, as far as the bytes agree.
        std::uint64_t newEnd = newAt + block_;
        std::uint64_t oldEnd = oldAt + block_;
        const std::uint64_t newSize = newer_.size();
        const std::uint64_t oldSize = old_.size();
        while (newEnd < newSize && oldEnd < oldSize) {
            const auto count = static_cast<std::size_t>(
                std::min<std::uint64_t>({kReadPiece, newSize - newEnd, oldSize - oldEnd}));
            old_.readAt(oldEnd, oldBytes_.data(), count);
            newer_.need(newEnd, newEnd, count);
            const unsigned char* fresh = newer_.at(newEnd);
            std::size_t same = count;
            if (std::memcmp(fresh, oldBytes_.data(), count) != 0) {
                same = 0;
                while (static_cast<char>(fresh[same]) == oldBytes_[same]) {
                    ++same;
                }
            }
            newEnd += same;
            oldEnd += same;
            if (same < count) {
                break;
            }
        }
        const std::uint64_t length = newEnd - newStart;
        diff.feedZeros(length);
        pendingAdd_ = static_cast<std::int64_t>(length);
        flushed_ = newEnd;
        lastNewEnd_ = newEnd;
        lastOldEnd_ = oldEnd;
        return newEnd;
    }

    // Gives the literals before `upTo` to the extra block.
    void flushLiterals(std::uint64_t upTo) {
        if (upTo <= flushed_) {
            return;
        }
        newer_.need(flushed_, flushed_, upTo - flushed_);
        extra.feed(std::string_view(reinterpret_cast<const char*>(newer_.at(flushed_)),
                                    static_cast<std::size_t>(upTo - flushed_)));
        pendingCopy_ += static_cast<std::int64_t>(upTo - flushed_);
        flushed_ = upTo;
    }

    void writeTriple(std::int64_t seek) {
        char bytes[kTripleSize];
        writeOffset(pendingAdd_, bytes);
        writeOffset(pendingCopy_, bytes + 8);
        writeOffset(seek, bytes + 16);
        control.feed(std::string_view(bytes, kTripleSize));
        pendingAdd_ = 0;
        pendingCopy_ = 0;
    }

    BsdiffOldSource& old_;
    ForwardWindow newer_;
    std::size_t block_;
    RollingHash hash_;
    BlockIndex index_;
    std::vector<char> oldBytes_;

    // The newer version is given away up to here: to the diff or the extra block.
    std::uint64_t flushed_ = 0;
    std::uint64_t lastNewEnd_ = 0;
    std::uint64_t lastOldEnd_ = 0;
    // The triple under way: its shared stretch, then the literals after it.
    std::int64_t pendingAdd_ = 0;
    std::int64_t pendingCopy_ = 0;
};

} // namespace

std::uint64_t blockIndexBytes(std::uint64_t oldSize, std::size_t blockSize) {
    return slotCount(oldSize, blockSize) * sizeof(std::uint64_t);
}

std::size_t diffBlockWithin(std::uint64_t oldSize, std::uint64_t budget) {
    std::size_t block = kSmallestDiffBlock;
    while (block < kLargestDiffBlock && blockIndexBytes(oldSize, block) > budget) {
        block *= 2;
    }
    return block;
}

void bsdiffMakeByBlocks(BsdiffOldSource& old, BsdiffOldSource& newer, std::size_t blockSize,
                        const BsdiffSpillMaker& spills, const BsdiffSink& patch) {
    auto matcher = std::make_unique<BlockMatcher>(old, newer, blockSize, spills);
    matcher->run();
    const std::uint64_t controlSize = matcher->control.finish();
    const std::uint64_t diffSize = matcher->diff.finish();
    matcher->extra.finish();

    char header[kHeaderSize];
    std::memcpy(header, kMagic.data(), kMagic.size());
    writeOffset(static_cast<std::int64_t>(controlSize), header + 8);
    writeOffset(static_cast<std::int64_t>(diffSize), header + 16);
    writeOffset(static_cast<std::int64_t>(newer.size()), header + 24);
    patch(std::string_view(header, kHeaderSize));
    matcher->control.copyTo(patch);
    matcher->diff.copyTo(patch);
    matcher->extra.copyTo(patch);
}

} // namespace lks
