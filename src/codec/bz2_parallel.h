#pragma once
// Decoding bzip2 data on several cores. Every bzip2 block is coded on its own, so the blocks
// of a stream can be cut apart at their 48-bit start markers, wrapped into small streams of
// their own and decoded side by side; blocks compressed separately can be joined into one
// stream the same way. Only our bzip2 and patch layers use this.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lks::bz2_detail {

inline constexpr std::uint64_t kBlockMagic = 0x314159265359;
inline constexpr std::uint64_t kEndMagic = 0x177245385090;

// A block marker, or with `end` an end-of-stream marker, found in bzip2 data.
struct Marker {
    std::uint64_t bit; // position of the marker's first bit in the data
    bool end;
};

// The values the byte before a marker's last byte can take, over the eight bit offsets.
constexpr std::array<bool, 256> markerBytes() {
    std::array<bool, 256> table{};
    for (const std::uint64_t magic : {kBlockMagic, kEndMagic}) {
        for (int shift = 0; shift < 8; ++shift) {
            table[((magic << shift) >> 8) & 0xff] = true;
        }
    }
    return table;
}

// Finds every block and end marker pattern, at any bit offset, in bytes fed one at a time.
class MarkerScanner {
public:
    // Takes the byte at `position` (every earlier byte was fed before it) and calls
    // found(Marker) for each marker that ends in it, in the order of their positions.
    template <typename Found> void feed(unsigned char byte, std::uint64_t position, Found found) {
        window_ = (window_ << 8) | byte;
        // A marker that ends in this byte covers all of the byte before: a look-up on that
        // byte skips the eight shifts almost everywhere.
        if (position < 5 || !kMarkerByte[(window_ >> 8) & 0xff]) {
            return;
        }
        // Larger shifts end earlier, so walking them downwards keeps the positions sorted.
        for (int shift = 7; shift >= 0; --shift) {
            if (position == 5 && shift > 0) {
                continue;
            }
            const std::uint64_t candidate = (window_ >> shift) & kMask48;
            if (candidate == kBlockMagic || candidate == kEndMagic) {
                found(Marker{(position + 1) * 8 - static_cast<std::uint64_t>(shift) - 48,
                             candidate == kEndMagic});
            }
        }
    }

private:
    static constexpr std::uint64_t kMask48 = (std::uint64_t{1} << 48) - 1;
    static constexpr std::array<bool, 256> kMarkerByte = markerBytes();

    std::uint64_t window_ = 0;
};

// Bits [firstBit, endBit) of data, which start with a block marker, as a stream of their own
// at the given level digit. With `closed`, an end marker follows whose combined checksum is
// the first block's own (right for a single block); without, the stream stops after the last
// whole byte, so a decoder fed it sees the bits the original data holds and no padding.
std::string wrapBits(std::string_view data, std::uint64_t firstBit, std::uint64_t endBit,
                     char level, bool closed);

// Bits [firstBit, endBit) of data, which start with a block marker, at the end of a stream of
// their own at the given level digit, behind one small whole block that brings them to end on
// a byte boundary: a decoder fed the stream reads exactly those bits, none left out and no
// padding added. That block decodes to `fillerOutput` bytes, the first of the stream's output.
std::string wrapBitsExactly(std::string_view data, std::uint64_t firstBit, std::uint64_t endBit,
                            char level, std::size_t& fillerOutput);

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
