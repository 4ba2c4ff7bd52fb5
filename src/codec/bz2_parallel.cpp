/*
 * Splits bzip2 data into its blocks by finding 48-bit markers at any bit offset and checking them
 * against the stream layout and the combined checksums. It then rewraps blocks or raw bit ranges
 * as streams of their own through a bit-level writer. Parallel decoding runs splitBlocks, cuts the
 * blocks into pieces, wraps each piece with wrapBlocks and decodes the pieces on threads. Parallel
 * compression cuts each input with blockCuts, compresses the pieces and merges the resulting
 * streams with joinStreams. When the layout check fails, the functions give nothing or fall back
 * to the plain encoder.
 */
#include "codec/bz2_parallel.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <exception>

#include "codec/bz2_decoder.h"
#include "codec/bz2_sequential.h"
#include "platform/thread.h"

namespace lks::bz2_detail {
namespace {

// One block: its bits (marker included), its checksum, and its stream's level digit.
struct Block {
    // Block bits run [firstBit, endBit): from the block's own marker up to the next marker, which
    // may be a block or an end marker.
    std::uint64_t firstBit;
    std::uint64_t endBit;
    std::uint32_t crc;
    char level;
};

// Every place where a 48-bit block or end marker appears, at any bit offset, in order.
std::vector<Marker> findMarkers(std::string_view data) {
    std::vector<Marker> markers;
    MarkerScanner scanner;
    for (std::size_t i = 0; i < data.size(); ++i) {
        scanner.feed(static_cast<unsigned char>(data[i]), i,
                     [&](const Marker& marker) { markers.push_back(marker); });
    }
    return markers;
}

// Reads 32 bits, most significant first, from any bit offset; for example, bit 12 reads from byte
// 1 into byte 5. The caller must ensure bit + 32 stays within data.
std::uint32_t readBits32(std::string_view data, std::uint64_t bit) {
    std::uint32_t value = 0;
    for (int i = 0; i < 32; ++i, ++bit) {
        const auto byte = static_cast<unsigned char>(data[bit >> 3]);
        value = (value << 1) | ((byte >> (7 - (bit & 7))) & 1u);
    }
    return value;
}

// The stream checksum rotates the running value left by one and XORs in each block's CRC, in block
// order. For example, 0x80000001 rotates to 0x00000003 before the XOR.
std::uint32_t combineCrc(std::uint32_t combined, std::uint32_t blockCrc) {
    return ((combined << 1) | (combined >> 31)) ^ blockCrc;
}

// Walks the stream layout (header, blocks, end marker with the combined checksum, padding to
// a byte) through the markers. Gives nothing when the data does not have that layout.
std::optional<std::vector<Block>> splitBlocks(std::string_view data) {
    const std::vector<Marker> markers = findMarkers(data);
    std::vector<Block> blocks;
    std::size_t next = 0;
    std::uint64_t pos = 0;
    // Each pass handles one concatenated stream, with pos at its first byte.
    while (pos < data.size()) {
        if (data.size() - pos < 4 || data.substr(pos, 3) != "BZh" || data[pos + 3] < '1' ||
            data[pos + 3] > '9') {
            return std::nullopt;
        }
        const char level = data[pos + 3];
        // The first block marker must sit right after the 4-byte header: a stream at byte 0
        // expects it at bit 32.
        std::uint64_t expected = pos * 8 + 32;
        std::uint32_t combined = 0;
        for (;;) {
            // Markers must follow one another with nothing between them, so a marker pattern
            // occurring by chance inside compressed bits breaks the chain and rejects the whole
            // data.
            if (next == markers.size() || markers[next].bit != expected) {
                return std::nullopt;
            }
            const Marker marker = markers[next++];
            if (marker.end) {
                // An end marker needs 48 marker bits plus 32 checksum bits, 80 in all.
                if (marker.bit + 80 > data.size() * 8 ||
                    readBits32(data, marker.bit + 48) != combined) {
                    return std::nullopt;
                }
                // The next stream starts after the padding; for example, an end marker at bit 1000
                // ends at bit 1080, so the next stream begins at byte 135.
                pos = (marker.bit + 80 + 7) / 8;
                break;
            }
            // A block needs a following marker to end it, and its 32-bit CRC right after its own
            // marker.
            if (next == markers.size() || marker.bit + 80 > data.size() * 8) {
                return std::nullopt;
            }
            const std::uint32_t crc = readBits32(data, marker.bit + 48);
            combined = combineCrc(combined, crc);
            expected = markers[next].bit;
            blocks.push_back({marker.bit, expected, crc, level});
        }
    }
    // Any marker not consumed as a block or end marker rejects the layout.
    if (next != markers.size()) {
        return std::nullopt;
    }
    return blocks;
}

// Collects bits most significant first. accumulator_ holds pending_ bits, fewer than 8 between
// calls, that have not yet formed a whole output byte.
class BitWriter {
public:
    // Writes the low `count` bits of value, highest first, in chunks of at most 8 so push never
    // holds more than 15 bits; the 48-bit markers go out as six chunks.
    void putBits(std::uint64_t value, int count) {
        while (count > 0) {
            const int take = std::min(count, 8);
            count -= take;
            push(static_cast<std::uint32_t>((value >> count) & ((1u << take) - 1)), take);
        }
    }

    // Appends bits [from, to) of data: bit by bit up to a byte boundary of the output, then
    // whole bytes straight into place, then the bits left over.
    void copyBits(std::string_view data, std::uint64_t from, std::uint64_t to) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
        const auto bitAt = [&](std::uint64_t bit) {
            return static_cast<std::uint32_t>((bytes[bit >> 3] >> (7 - (bit & 7))) & 1u);
        };
        // Bit by bit until the output is byte aligned, so the middle part can write whole bytes.
        for (; pending_ != 0 && from < to; ++from) {
            push(bitAt(from), 1);
        }
        const auto count = static_cast<std::size_t>((to - from) / 8);
        if (count != 0) {
            // When the input is misaligned, each output byte joins two input bytes; with offset 3
            // it is the low 5 bits of one byte followed by the high 3 bits of the next. Since
            // offset is at least 1, the last byte read, byte + count, still holds bits before
            // `to`.
            const int offset = static_cast<int>(from & 7);
            const std::uint64_t byte = from >> 3;
            const std::size_t at = out_.size();
            out_.resize(at + count);
            auto* dst = reinterpret_cast<unsigned char*>(out_.data() + at);
            if (offset == 0) {
                std::memcpy(dst, bytes + byte, count);
            } else {
                for (std::size_t i = 0; i < count; ++i) {
                    dst[i] = static_cast<unsigned char>((bytes[byte + i] << offset) |
                                                        (bytes[byte + i + 1] >> (8 - offset)));
                }
            }
            from += std::uint64_t{count} * 8;
        }
        for (; from < to; ++from) {
            push(bitAt(from), 1);
        }
    }

    std::string finish() {
        if (pending_ > 0) {
            // The last partial byte is padded with zero bits on the right.
            out_.push_back(static_cast<char>(accumulator_ << (8 - pending_)));
        }
        return std::move(out_);
    }

    void reserve(std::size_t bytes) { out_.reserve(bytes); }

private:
    // Only the low 8 bits past pending_ are taken, so high bits that are shifted out of
    // accumulator_ do no harm.
    void push(std::uint32_t bits, int count) {
        accumulator_ = (accumulator_ << count) | bits;
        pending_ += count;
        if (pending_ >= 8) {
            pending_ -= 8;
            out_.push_back(static_cast<char>((accumulator_ >> pending_) & 0xff));
        }
    }

    std::string out_;
    std::uint32_t accumulator_ = 0;
    int pending_ = 0;
};

// A run of consecutive blocks rewrapped as one stream of its own.
std::string wrapBlocks(std::string_view data, const std::vector<Block>& blocks, std::size_t first,
                       std::size_t last) {
    // The header takes the largest level among the blocks, so it admits the largest of them.
    char level = '1';
    std::uint32_t combined = 0;
    std::uint64_t bits = 0;
    for (std::size_t i = first; i < last; ++i) {
        level = std::max(level, blocks[i].level);
        combined = combineCrc(combined, blocks[i].crc);
        bits += blocks[i].endBit - blocks[i].firstBit;
    }
    BitWriter writer;
    // The extra 16 bytes cover the header, the end marker, the checksum and the padding.
    writer.reserve(static_cast<std::size_t>(bits / 8 + 16));
    writer.putBits(('B' << 16) | ('Z' << 8) | 'h', 24);
    writer.putBits(static_cast<unsigned char>(level), 8);
    for (std::size_t i = first; i < last; ++i) {
        writer.copyBits(data, blocks[i].firstBit, blocks[i].endBit);
    }
    writer.putBits(kEndMagic, 48);
    writer.putBits(combined, 32);
    return writer.finish();
}

} // namespace

std::string wrapBits(std::string_view data, std::uint64_t firstBit, std::uint64_t endBit,
                     char level, bool closed) {
    if (!closed) {
        // With no end marker, the stream must end on a whole byte, so the 32 header bits plus the
        // copied bits are cut down to a multiple of 8. For example, 32 + 1003 = 1035, so 3 bits go
        // and the stream is 129 bytes long.
        endBit -= (32 + endBit - firstBit) % 8;
    }
    BitWriter writer;
    writer.reserve(static_cast<std::size_t>((endBit - firstBit) / 8 + 16));
    writer.putBits(('B' << 16) | ('Z' << 8) | 'h', 24);
    writer.putBits(static_cast<unsigned char>(level), 8);
    writer.copyBits(data, firstBit, endBit);
    if (closed) {
        writer.putBits(kEndMagic, 48);
        // The CRC just after the block marker, rotated from a combined value of 0, is the combined
        // checksum of a one-block stream.
        writer.putBits(readBits32(data, firstBit + 48), 32);
    }
    return writer.finish();
}

namespace {

// A small whole block: its bits in `stream` from bit 32 on, and what it decodes to.
struct Filler {
    // The complete compressed stream of the short text.
    std::string stream;
    // Block length from bit 32 up to the end marker; 0 marks an empty slot.
    std::uint64_t bits = 0;
    // Number of bytes that the text decodes to.
    std::size_t output = 0;
};

// One filler block for each length modulo 8, found among the streams of short texts.
const std::array<Filler, 8>& fillers() {
    static const std::array<Filler, 8> table = [] {
        std::array<Filler, 8> found{};
        std::string text;
        int have = 0;
        // Tries the texts made of bytes 1, then 1 and 2, and so on, growing by one byte each time,
        // until every residue has a block or byte 255 is reached.
        for (int c = 1; c < 256 && have < 8; ++c) {
            text.push_back(static_cast<char>(c));
            std::string stream = bz2Compress(text, 1);
            const std::vector<Marker> markers = findMarkers(stream);
            // Only a single block followed directly by the end marker qualifies; a stray marker
            // pattern disqualifies the text.
            if (markers.size() != 2 || markers[0].bit != 32 || !markers[1].end) {
                continue;
            }
            // The slot is the block's length modulo 8, and the first text found for it is kept.
            Filler& filler = found[(markers[1].bit - 32) % 8];
            if (filler.bits == 0) {
                filler = {std::move(stream), markers[1].bit - 32, text.size()};
                ++have;
            }
        }
        return found;
    }();
    return table;
}

} // namespace

std::string wrapBitsExactly(std::string_view data, std::uint64_t firstBit, std::uint64_t endBit,
                            char level, std::size_t& fillerOutput) {
    // Picks the filler whose length modulo 8 completes the range to a byte. For a range of 1003
    // bits, 1003 % 8 = 3 picks slot 5, and 32 + (5 + 8k) + 1003 is a multiple of 8.
    const Filler& filler = fillers()[(8 - (endBit - firstBit) % 8) % 8];
    BitWriter writer;
    writer.reserve(static_cast<std::size_t>((endBit - firstBit) / 8 + 64));
    writer.putBits(('B' << 16) | ('Z' << 8) | 'h', 24);
    writer.putBits(static_cast<unsigned char>(level), 8);
    writer.copyBits(filler.stream, 32, 32 + filler.bits);
    writer.copyBits(data, firstBit, endBit);
    fillerOutput = filler.output;
    return writer.finish();
}

std::optional<std::vector<std::string>> decompressParallel(std::string_view compressed,
                                                           std::size_t sizeHint,
                                                           std::size_t maxOutput,
                                                           unsigned threads) {
    const auto blocks = splitBlocks(compressed);
    // One block or one thread gains nothing over the sequential decoder.
    if (!blocks || blocks->size() < 2 || threads < 2) {
        return std::nullopt;
    }
    // No more pieces than blocks, so no piece is empty.
    const std::size_t pieces = std::min<std::size_t>(threads, blocks->size());
    std::uint64_t totalBits = 0;
    for (const Block& block : *blocks) {
        totalBits += block.endBit - block.firstBit;
    }

    // Cut into pieces of about equal compressed size.
    std::vector<std::size_t> bounds{0};
    std::uint64_t bitsSoFar = 0;
    for (std::size_t i = 0; i < blocks->size(); ++i) {
        bitsSoFar += (*blocks)[i].endBit - (*blocks)[i].firstBit;
        const std::size_t remainingBlocks = blocks->size() - i - 1;
        const std::size_t remainingPieces = pieces - bounds.size();
        // A cut falls after block i once the bits so far reach the next equal share. With 4 pieces
        // and 1000 bits, the first cut comes at 250 bits or more. A cut is also forced when each
        // remaining block must become its own piece.
        if (remainingPieces > 0 && (bitsSoFar * pieces >= totalBits * bounds.size() ||
                                    remainingBlocks == remainingPieces)) {
            bounds.push_back(i + 1);
        }
    }
    bounds.push_back(blocks->size());

    const auto decodePiece = [&](std::size_t piece) {
        const std::string wrapped =
            wrapBlocks(compressed, *blocks, bounds[piece], bounds[piece + 1]);
        const std::size_t hint =
            sizeHint == 0 ? 0 : static_cast<std::size_t>(sizeHint / (bounds.size() - 1) * 1.1);
        return decompressOwn(wrapped, hint, maxOutput);
    };

    std::vector<std::string> out(bounds.size() - 1);
    try {
        // Each task writes only its own slot of out, so the slots need no lock.
        runInParallel("Bz2-Decode", out.size(),
                      [&](std::size_t piece) { out[piece] = decodePiece(piece); });
    } catch (const std::exception&) {
        return std::nullopt;
    }
    std::size_t total = 0;
    for (const std::string& piece : out) {
        total += piece.size();
    }
    // Each piece is limited to maxOutput on its own, so their sum is checked again here.
    if (total > maxOutput) {
        return std::nullopt;
    }
    return out;
}

std::optional<std::string> joinStreams(const std::vector<std::string>& streams) {
    char level = '1';
    std::uint32_t combined = 0;
    std::uint64_t bits = 0;
    std::vector<std::vector<Block>> parts;
    for (const std::string& stream : streams) {
        // Block bit positions are relative to their own stream, which is why the copy below reads
        // from streams[i].
        auto blocks = splitBlocks(stream);
        if (!blocks) {
            return std::nullopt;
        }
        for (const Block& block : *blocks) {
            level = std::max(level, block.level);
            // Combined in the same block order as the copy, so the checksum matches a stream
            // written in one go.
            combined = combineCrc(combined, block.crc);
            bits += block.endBit - block.firstBit;
        }
        parts.push_back(std::move(*blocks));
    }
    BitWriter writer;
    writer.reserve(static_cast<std::size_t>(bits / 8 + 16));
    writer.putBits(('B' << 16) | ('Z' << 8) | 'h', 24);
    writer.putBits(static_cast<unsigned char>(level), 8);
    for (std::size_t i = 0; i < streams.size(); ++i) {
        for (const Block& block : parts[i]) {
            writer.copyBits(streams[i], block.firstBit, block.endBit);
        }
    }
    writer.putBits(kEndMagic, 48);
    writer.putBits(combined, 32);
    return writer.finish();
}

namespace {

// Where to cut data so that each piece fills one bzip2 block: the encoder first shortens runs
// of four to 255 equal bytes to five bytes and ends a block when that shortened form reaches
// 100000 * level - 19 bytes. A little room is left so that no piece spills into a second
// block; if one does, joining still works.
std::vector<std::size_t> blockCuts(std::string_view data, int level) {
    // At level 9 this gives 900000 - 19 - 64 = 899917 bytes of the shortened form.
    const std::size_t capacity = 100000 * static_cast<std::size_t>(level) - 19 - 64;
    std::vector<std::size_t> cuts{0};
    std::size_t used = 0;
    std::size_t i = 0;
    while (i < data.size()) {
        std::size_t run = 1;
        // Runs are capped at 255, so 300 equal bytes count as a run of 255 and a run of 45,
        // costing 5 each.
        while (i + run < data.size() && run < 255 && data[i + run] == data[i]) {
            ++run;
        }
        const std::size_t cost = run >= 4 ? 5 : run;
        // A cut falls before the run that would overflow, so a run is never split. Empty input
        // yields the cuts {0, 0}: one empty piece.
        if (used + cost > capacity) {
            cuts.push_back(i);
            used = 0;
        }
        used += cost;
        i += run;
    }
    cuts.push_back(data.size());
    return cuts;
}

} // namespace

std::vector<std::string> compressInBlocks(const std::vector<std::string_view>& inputs, int level,
                                          unsigned threads) {
    struct Piece {
        std::size_t input;
        std::string_view data;
        std::string compressed;
    };
    std::vector<Piece> pieces;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        const auto cuts = blockCuts(inputs[i], level);
        for (std::size_t c = 0; c + 1 < cuts.size(); ++c) {
            // The pieces are views into the inputs, which must stay alive until compression is
            // done.
            pieces.push_back({i, inputs[i].substr(cuts[c], cuts[c + 1] - cuts[c]), {}});
        }
    }

    // Each input gives at least one piece, so this happens only when there are no inputs.
    if (pieces.empty()) {
        return {};
    }
    forEachInParallel("Bz2-Compress", threads, pieces.size(), [&](std::size_t k) {
        pieces[k].compressed = bz2Compress(pieces[k].data, level);
    });

    std::vector<std::string> out;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        std::vector<std::string> parts;
        // Pieces are scanned in order, so each input's parts keep the order of its cuts.
        for (auto& piece : pieces) {
            if (piece.input == i) {
                parts.push_back(std::move(piece.compressed));
            }
        }
        // A single piece is already a complete stream and needs no joining.
        if (parts.size() == 1) {
            out.push_back(std::move(parts.front()));
            continue;
        }
        auto joined = joinStreams(parts);
        // A stray marker pattern inside compressed data can hide the block layout; the
        // plain encoder then does the whole input.
        out.push_back(joined ? std::move(*joined) : bz2Compress(inputs[i], level));
    }
    return out;
}

} // namespace lks::bz2_detail
