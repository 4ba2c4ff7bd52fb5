#pragma once
// Makes BSDIFF40 patches between versions of any size in bounded memory. The older version is
// indexed by the hashes of its aligned blocks; the newer one is read once with a rolling hash
// of the same width, and every block found there is grown into the whole stretch the two
// versions share. The stretches are exact, so the diff block is zeros, and whatever lies
// between them goes to the extra block. This serves versions the suffix sorter cannot index
// (2 GiB and more) or cannot index in the memory allowed; where a file changed by bytes
// scattered over every block it gives larger patches than the sorter.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "codec/bsdiff.h"

namespace lks {

inline constexpr std::size_t kSmallestDiffBlock = 64;
inline constexpr std::size_t kLargestDiffBlock = 64 * 1024;

// Memory the index of an older version of oldSize bytes takes with blocks of blockSize.
std::uint64_t blockIndexBytes(std::uint64_t oldSize, std::size_t blockSize);

// The smallest block, a power of two from kSmallestDiffBlock to kLargestDiffBlock, whose index
// fits in budget; the largest when none does. Smaller blocks find shorter shared stretches.
std::size_t diffBlockWithin(std::uint64_t oldSize, std::uint64_t budget);

// Where one of the patch's three compressed blocks waits until the header, which gives their
// sizes, can be written: appended to as the block is made, then given back whole, in order.
class BsdiffSpill {
public:
    virtual ~BsdiffSpill() = default;
    // Throws when the bytes cannot be kept (a full disk).
    virtual void append(std::string_view bytes) = 0;
    virtual void giveBack(const BsdiffSink& sink) = 0;
};
using BsdiffSpillMaker = std::function<std::unique_ptr<BsdiffSpill>()>;

// Gives `patch`, in order, a BSDIFF40 patch that turns old into newer (both read by position,
// each once from start to end, old also where a block is found). The compressed blocks wait
// in three spills from `spills` (files, for versions of any size), so memory holds the index
// and buffers of a few MiB whatever the sizes. Throws what the spills and the sources throw.
void bsdiffMakeByBlocks(BsdiffOldSource& old, BsdiffOldSource& newer, std::size_t blockSize,
                        const BsdiffSpillMaker& spills, const BsdiffSink& patch);

} // namespace lks
