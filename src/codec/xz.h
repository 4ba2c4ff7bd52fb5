#pragma once
// xz / LZMA over liblzma.

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

namespace lks {

class XzError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One xz stream, CRC64 check, preset 0 with the extreme flag: byte for byte what `xz -0e`
// writes for the same input.
std::string xzCompress(std::string_view data);

// Decodes xz or LZMA-alone data stream after stream. Bytes after a complete stream that do
// not start another valid stream are ignored; data that does not start with a valid stream
// fails, and a stream cut short fails with
// "Compressed data ended before the end-of-stream marker was reached".
// Output beyond maxOutput bytes fails, so a small hostile file cannot exhaust memory.
std::string decompressLzma(std::string_view data, std::size_t maxOutput = 64u << 20);

} // namespace lks
