#pragma once
// Decoding bzip2 data on several cores. Every bzip2 block is coded on its own, so the blocks
// of a stream can be cut apart at their 48-bit start markers, wrapped into small streams of
// their own and decoded side by side; blocks compressed separately can be joined into one
// stream the same way. Only our bzip2 and patch layers use this.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lks::bz2_detail {

// The plain one-thread decoder behind bz2Decompress.
std::string decompressSequential(std::string_view compressed, std::size_t sizeHint,
                                 std::size_t maxOutput);

// Throws the Bz2Error of data that expands beyond maxOutput bytes.
[[noreturn]] void throwOutputLimit(std::size_t maxOutput);

// Bits [firstBit, endBit) of data, which start with a block marker, as a stream of their own
// at the given level digit. With `closed`, an end marker follows whose combined checksum is
// the first block's own (right for a single block); without, the stream stops after the last
// whole byte, so a decoder fed it sees the bits the original data holds and no padding.
std::string wrapBits(std::string_view data, std::uint64_t firstBit, std::uint64_t endBit,
                     char level, bool closed);

// Decodes whole streams on up to `threads` cores and returns the output in order, in pieces.
// Gives nothing when the data does not split into at least two blocks or any piece fails to
// decode: the caller then decodes sequentially, which also finds the right error text.
std::optional<std::vector<std::string>> decompressParallel(std::string_view compressed,
                                                           std::size_t sizeHint,
                                                           std::size_t maxOutput, unsigned threads);

// Joins whole bzip2 streams into a single stream holding all their blocks in order, so data
// compressed in parts (on several cores) reads back as one stream. Gives nothing when an
// input does not have the layout of whole streams.
std::optional<std::string> joinStreams(const std::vector<std::string>& streams);

// Compresses each input into one stream, cutting the inputs where bzip2's blocks end anyway
// and compressing the pieces on up to `threads` cores. The result differs from the
// one-thread encoder only where a block boundary falls a few bytes apart.
std::vector<std::string> compressInBlocks(const std::vector<std::string_view>& inputs, int level,
                                          unsigned threads);

} // namespace lks::bz2_detail
