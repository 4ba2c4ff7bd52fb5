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

#include "codec/bsdiff.h"

namespace lks {

inline constexpr std::size_t kSmallestDiffBlock = 64;
inline constexpr std::size_t kLargestDiffBlock = 64 * 1024;

// Memory the index of an older version of oldSize bytes takes with blocks of blockSize.
std::uint64_t blockIndexBytes(std::uint64_t oldSize, std::size_t blockSize);

// The smallest block, a power of two from kSmallestDiffBlock to kLargestDiffBlock, whose index
// fits in budget; the largest when none does. Smaller blocks find shorter shared stretches.
std::size_t diffBlockWithin(std::uint64_t oldSize, std::uint64_t budget);

// Gives `patch`, in order, a BSDIFF40 patch that turns old into newer (both read by position,
// each once from start to end, old also where a block is found). The compressed blocks wait
// in temporary files until the header can be written, so memory holds the index and buffers
// of a few MiB whatever the sizes. Throws PatchError when a temporary file cannot be written,
// and what the sources throw for a failed read.
void bsdiffMakeByBlocks(BsdiffOldSource& old, BsdiffOldSource& newer, std::size_t blockSize,
                        const BsdiffSink& patch);

} // namespace lks
