#pragma once
// A bzip2 decoder of our own for whole buffers: the same bytes as the one-thread decoder over
// libbz2 where that accepts, and the same refusal with the same text where it refuses, in less
// processor time. Blocks in the old randomised form are left to libbz2.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lks::bz2_detail {

// What stopped a decode, in the order the data shows it.
enum class Bz2Fault : std::uint8_t {
    None,
    NotBzip2,    // a stream does not start with a bzip2 header
    Corrupt,     // a block or checksum error
    Truncated,   // the data ends inside a stream
    Empty,       // no data at all
    BeyondLimit, // more output than allowed before any fault
    Randomised,  // a block in the randomised form, which this decoder leaves to libbz2
};

// Decodes concatenated streams into `out` (replacing what it held), at most maxOutput bytes.
// Returns the first fault found; `streamsDone` counts the streams that ended whole before it.
// Output on a fault is whatever was decoded up to it.
Bz2Fault decodeStreams(std::string_view compressed, std::size_t sizeHint, std::size_t maxOutput,
                       std::string& out, std::uint64_t& streamsDone);

// The text the decoders give a fault, `streamsDone` whole streams into the data.
std::string faultTextOf(Bz2Fault fault, std::uint64_t streamsDone);

// The whole-buffer decode with this decoder: throws Bz2Error as decompressSequential does.
std::string decompressOwn(std::string_view compressed, std::size_t sizeHint, std::size_t maxOutput);

// tryDecompress with this decoder: nothing for data with a fault or output beyond maxOutput.
std::optional<std::string> tryDecompressOwn(std::string_view compressed, std::size_t maxOutput);

// bzip2's checksum (CRC-32 taken most significant bit first) of `data`, continuing from `crc`
// (0xffffffff at the start, inverted at the end).
std::uint32_t bz2Crc(std::uint32_t crc, const unsigned char* data, std::size_t size);

} // namespace lks::bz2_detail
