#pragma once
// Decoding bzip2 data on several cores. Every bzip2 block is coded on its own, so the blocks
// of a stream can be cut apart at their 48-bit start markers, wrapped into small streams of
// their own and decoded side by side. Only the decoding layer uses this.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lks::bz2_detail {

// The plain one-thread decoder behind bz2Decompress.
std::string decompressSequential(std::string_view compressed, std::size_t sizeHint,
                                 std::size_t maxOutput);

// Decodes whole streams on up to `threads` cores and returns the output in order, in pieces.
// Gives nothing when the data does not split into at least two blocks or any piece fails to
// decode: the caller then decodes sequentially, which also finds the right error text.
std::optional<std::vector<std::string>> decompressParallel(std::string_view compressed,
                                                           std::size_t sizeHint,
                                                           std::size_t maxOutput, unsigned threads);

} // namespace lks::bz2_detail
