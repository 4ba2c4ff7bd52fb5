// The decoders that work as data arrives (the stream decoder and the reader), on our own bzip2
// decoder, against libbz2: the same bytes, the same refusals with the same texts, at the same
// piece of input or the same read.

#include <algorithm>
#include <chrono>
#include <ctime>
#include <optional>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "bz2_crafted.h"
#include "bz2_reference.h"
#include "codec/bz2_sequential.h"
#include "peer_tools.h"

namespace lks {
namespace {

using test::binaryLike;
using test::CraftedBlock;
using test::craftStream;

using test::Libbz2Reader;

const std::string kTruncated = "bzip2 data is truncated (a stream does not end)";
const std::string kEmpty = "bzip2 data is empty";
const std::string kCorrupted = "bzip2 data is corrupted (block or checksum error)";

// How the input is cut into pieces (or the output into reads).
enum class Cut { Whole, OneByte, Small, Large, EverySizeClass };

const char* nameOf(Cut cut) {
    switch (cut) {
    case Cut::Whole:
        return "whole";
    case Cut::OneByte:
        return "one byte";
    case Cut::Small:
        return "small";
    case Cut::Large:
        return "large";
    case Cut::EverySizeClass:
        return "every size class";
    }
    return "";
}

class Pieces {
public:
    Pieces(Cut cut, std::uint32_t seed) : cut_(cut), rng_(seed) {}

    std::size_t next(std::size_t left) {
        static constexpr std::size_t kClasses[] = {1, 3, 8, 61, 4095, 65536, 1 << 20, 5 << 20};
        switch (cut_) {
        case Cut::Whole:
            return left;
        case Cut::OneByte:
            return 1;
        case Cut::Small:
            return 1 + rng_() % 300;
        case Cut::Large:
            return 1 + rng_() % 70000;
        case Cut::EverySizeClass:
            return kClasses[turn_++ % std::size(kClasses)];
        }
        return left;
    }

private:
    Cut cut_;
    std::mt19937 rng_;
    std::size_t turn_ = 0;
};

// Whether libbz2 finds a fault in the first `size` bytes of the data that more data cannot
// undo (not the data ending early).
bool faultShowsIn(std::string_view data, std::size_t size, std::size_t limit) {
    const std::optional<std::string> error = test::libbz2Error(data.substr(0, size), limit);
    return error && *error != kTruncated && *error != kEmpty;
}

struct Fed {
    std::string output;
    std::optional<std::string> error;
    // The piece refused: where it starts and ends in the data.
    std::size_t refusedFrom = 0;
    std::size_t refusedTo = 0;
};

Fed feedInPieces(std::string_view data, std::size_t limit, Cut cut) {
    Fed fed;
    Pieces pieces(cut, static_cast<std::uint32_t>(data.size()));
    std::size_t from = 0;
    std::size_t to = 0;
    try {
        Bz2StreamDecompressor decoder([&](std::string_view out) { fed.output.append(out); }, limit);
        while (to < data.size()) {
            from = to;
            to += std::min(pieces.next(data.size() - to), data.size() - to);
            decoder.feed(data.substr(from, to - from));
        }
        from = to;
        decoder.finish();
        EXPECT_EQ(decoder.outputSize(), fed.output.size());
    } catch (const Bz2Error& e) {
        fed.error = e.what();
        fed.refusedFrom = from;
        fed.refusedTo = to;
    }
    return fed;
}

// libbz2's output of data it refuses, up to the refusal.
std::string libbz2OutputBeforeFault(std::string_view data) {
    bz_stream strm{};
    EXPECT_EQ(BZ2_bzDecompressInit(&strm, 0, 0), BZ_OK);
    std::string out(std::size_t{64} << 20, '\0');
    strm.next_in = const_cast<char*>(data.data());
    strm.avail_in = static_cast<unsigned>(data.size());
    strm.next_out = out.data();
    strm.avail_out = static_cast<unsigned>(out.size());
    while (BZ2_bzDecompress(&strm) == BZ_OK && strm.avail_in != 0) {
    }
    out.resize(out.size() - strm.avail_out);
    BZ2_bzDecompressEnd(&strm);
    return out;
}

// A randomised block that decodes: its checksum is that of the output libbz2 makes of it. Its
// bytes alternate in their top bit, so that no flip of a low bit libbz2 makes of them gives
// four equal bytes (and a count where there was none).
CraftedBlock randomisedBlock(std::size_t size, std::uint32_t seed) {
    std::string bytes = binaryLike(size, seed);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<char>((bytes[i] & 0x7f) | (i % 2 == 0 ? 0x80 : 0));
    }
    CraftedBlock block{bytes};
    block.randomised = true;
    block.crc = test::blockCrc(libbz2OutputBeforeFault(craftStream({block})));
    return block;
}

std::string flipBit(std::string data, std::uint64_t bit) {
    data[bit / 8] = static_cast<char>(data[bit / 8] ^ (0x80 >> (bit % 8)));
    return data;
}

// Streams of every kind in a row, several full 900 kB blocks among them, and what they decode
// to.
struct Sample {
    std::string data;
    std::string plain;
    std::size_t firstStreamOutput = 0;
    std::size_t firstStreamSize = 0;
    std::size_t craftedStart = 0;
    std::size_t randomisedStart = 0;
};

const Sample& sample() {
    static const Sample made = [] {
        Sample s;
        const std::string big = binaryLike(2200000, 31) + std::string(400000, '\0');
        const std::string small = binaryLike(250000, 32);
        CraftedBlock longCodes{binaryLike(30000, 33)};
        longCodes.longCodes = true;
        longCodes.tables = 6;
        longCodes.selectors = 32767;
        const CraftedBlock randomised = randomisedBlock(20000, 34);
        const std::string crafted =
            craftStream({longCodes, randomised, CraftedBlock{binaryLike(5000, 35)}});
        const std::string firstStream = bz2Compress(big, 9);
        s.data = firstStream + bz2Compress(small, 1) + bz2Compress("", 9);
        s.craftedStart = s.data.size();
        // The end marker and checksum (ten bytes) come after the first block alone.
        s.randomisedStart = s.craftedStart + craftStream({longCodes}).size() - 10;
        s.data += crafted + bz2Compress("the end", 2);
        s.firstStreamOutput = big.size();
        s.firstStreamSize = firstStream.size();
        s.plain = big + small + test::undoFirstRunLength(longCodes.bytes) +
                  libbz2OutputBeforeFault(craftStream({randomised})) +
                  test::undoFirstRunLength(binaryLike(5000, 35)) + "the end";
        return s;
    }();
    return made;
}

struct Case {
    std::string name;
    std::string data;
    std::size_t limit;
};

std::vector<Case> streamCases() {
    const Sample& s = sample();
    const std::string& d = s.data;
    const std::uint64_t secondBlockBit = 8 * s.firstStreamSize / 2; // inside the first stream
    return {
        {"whole streams", d, kBz2NoLimit},
        {"a flipped bit in a 900 kB block", flipBit(d, secondBlockBit), kBz2NoLimit},
        {"a flipped bit in the first block's checksum", flipBit(d, 8 * 4 + 48 + 9), kBz2NoLimit},
        {"a flipped bit in the tables of the crafted stream",
         flipBit(d, 8 * (s.craftedStart + 4) + 48 + 32 + 1 + 24 + 300), kBz2NoLimit},
        {"a flipped bit in the randomised block", flipBit(d, 8 * (s.randomisedStart + 500)),
         kBz2NoLimit},
        {"cut inside the randomised block", d.substr(0, s.randomisedStart + 500), kBz2NoLimit},
        {"a wrong combined checksum", flipBit(d, 8 * s.firstStreamSize - 3), kBz2NoLimit},
        {"cut inside a 900 kB block", d.substr(0, s.firstStreamSize / 2), kBz2NoLimit},
        {"cut inside the crafted stream's header", d.substr(0, s.craftedStart + 2000), kBz2NoLimit},
        {"trailing garbage", d + "garbage", kBz2NoLimit},
        {"trailing start of a header", d + "BZ", kBz2NoLimit},
        {"the first stream's last byte is the first past the limit", d, s.firstStreamOutput - 1},
        {"the first stream's output fills the limit", d, s.firstStreamOutput},
        {"the limit falls inside a 900 kB block", d, 1000000},
        {"everything fits the limit exactly", d, s.plain.size()},
    };
}

// However the data is cut, the stream decoder gives libbz2's bytes, or refuses the data with
// libbz2's text in the piece that brings the first byte in which libbz2 finds the fault.
TEST(Bz2StreamDecoder, RefusesInThePieceThatShowsTheFaultHoweverTheDataIsCut) {
    ASSERT_TRUE(bz2_detail::decompressSequential(sample().data, 0, kBz2NoLimit) == sample().plain);
    for (const Case& c : streamCases()) {
        SCOPED_TRACE(c.name);
        const std::optional<std::string> expected = test::libbz2Error(c.data, c.limit);
        // Fed a byte at a time, the byte refused is the first in which libbz2 finds the fault.
        const Fed byByte = feedInPieces(c.data, c.limit, Cut::OneByte);
        EXPECT_EQ(byByte.error, expected);
        const bool refusedInAFeed = byByte.error && byByte.refusedTo != byByte.refusedFrom;
        if (refusedInAFeed) {
            EXPECT_TRUE(faultShowsIn(c.data, byByte.refusedTo, c.limit));
            EXPECT_FALSE(faultShowsIn(c.data, byByte.refusedTo - 1, c.limit));
        } else {
            EXPECT_FALSE(faultShowsIn(c.data, c.data.size(), c.limit));
        }
        for (const Cut cut : {Cut::Whole, Cut::Small, Cut::Large, Cut::EverySizeClass}) {
            SCOPED_TRACE(nameOf(cut));
            const Fed fed = feedInPieces(c.data, c.limit, cut);
            EXPECT_EQ(fed.error, expected);
            if (!expected) {
                EXPECT_TRUE(fed.output == sample().plain);
            } else if (refusedInAFeed) {
                EXPECT_LT(fed.refusedFrom, byByte.refusedTo);
                EXPECT_GE(fed.refusedTo, byByte.refusedTo);
            } else {
                EXPECT_EQ(fed.refusedFrom, c.data.size()); // in finish()
            }
        }
    }
}

double processorSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Every bit is read once however small the pieces: one byte at a time costs about what one
// piece costs, not a decode of the block so far for every byte.
TEST(Bz2StreamDecoder, OneByteAPieceTakesLinearTime) {
    const std::string& data = sample().data;
    const auto timed = [&](Cut cut) {
        const double start = processorSeconds();
        EXPECT_EQ(feedInPieces(data, kBz2NoLimit, cut).error, std::nullopt);
        return processorSeconds() - start;
    };
    const double whole = timed(Cut::Whole);
    const double oneByte = timed(Cut::OneByte);
    EXPECT_LT(oneByte, 3 * whole + 0.5) << "whole " << whole << " s, one byte " << oneByte << " s";
}

// A block header whose code lengths go up and down for ever: no fault, and no end. The decoder
// keeps none of it; a randomised block's input, kept for libbz2, is refused past the longest
// block there can be.
TEST(Bz2StreamDecoder, HoldsNoInputOfABlockThatNeverEnds) {
    const auto endless = [](bool randomised, std::size_t size) {
        test::BitWriter w;
        for (const char c : std::string("BZh9")) {
            w.put(static_cast<std::uint8_t>(c), 8);
        }
        for (const int byte : {0x31, 0x41, 0x59, 0x26, 0x53, 0x59}) {
            w.put(static_cast<std::uint32_t>(byte), 8);
        }
        w.put(0, 32); // checksum
        w.put(randomised ? 1 : 0, 1);
        w.put(0, 24);      // origPtr
        w.put(0x8000, 16); // bytes 0-15 in use
        w.put(0x8000, 16); // byte 0
        w.put(2, 3);       // two tables
        w.put(2, 15);      // two selectors
        w.put(0, 2);
        w.put(5, 5); // first length
        // Up and down for ever (a 1 and which way: 10 up, 11 down), within 1..20 bits.
        w.put(0b101110, 6);
        std::string out = w.finish();
        out.resize(size, '\xaf');
        return out;
    };
    constexpr std::size_t kTotal = std::size_t{16} << 20;
    static_assert(kTotal > 4 * Bz2StreamDecompressor::kMaxHeldInput);
    const std::string plain = endless(false, kTotal);
    const std::string randomised = endless(true, kTotal);
    ASSERT_EQ(test::libbz2Error(plain, kBz2NoLimit), kTruncated);
    ASSERT_EQ(test::libbz2Error(randomised, kBz2NoLimit), kTruncated);

    for (const bool isRandomised : {false, true}) {
        SCOPED_TRACE(isRandomised);
        const std::string& data = isRandomised ? randomised : plain;
        Bz2StreamDecompressor decoder([](std::string_view) {});
        std::size_t fed = 0;
        std::size_t mostHeld = 0;
        std::optional<std::string> error;
        try {
            for (; fed < data.size(); fed += 65536) {
                decoder.feed(std::string_view(data).substr(fed, 65536));
                mostHeld = std::max(mostHeld, decoder.heldInput());
            }
            decoder.finish();
        } catch (const Bz2Error& e) {
            error = e.what();
        }
        EXPECT_LE(mostHeld, Bz2StreamDecompressor::kMaxHeldInput);
        if (isRandomised) {
            EXPECT_EQ(error, kCorrupted);
            EXPECT_LE(fed, Bz2StreamDecompressor::kMaxHeldInput + 65536);
        } else {
            EXPECT_EQ(error, kTruncated);
            EXPECT_LE(mostHeld, 8u);
        }
    }
}

struct ReadOutcome {
    std::string output;
    std::optional<std::string> error;
    std::size_t reads = 0; // read() calls begun, finish() counted as one more
};

template <class Reader>
ReadOutcome readInChunks(std::string_view data, std::size_t total, Cut cut) {
    ReadOutcome outcome;
    Pieces chunks(cut, static_cast<std::uint32_t>(total));
    std::string out(total, '\0');
    std::size_t at = 0;
    try {
        Reader reader(data);
        while (at < total) {
            const std::size_t size = std::min(chunks.next(total - at), total - at);
            ++outcome.reads;
            reader.read(out.data() + at, size);
            at += size;
        }
        ++outcome.reads;
        reader.finish();
    } catch (const Bz2Error& e) {
        outcome.error = e.what();
    }
    out.resize(at);
    outcome.output = std::move(out);
    return outcome;
}

// A randomised block's input is kept for libbz2 up to the block's end only: a piece that
// brings the block and megabytes after it is no block too long.
TEST(Bz2StreamDecoder, ARandomisedBlockInALargePieceDecodes) {
    std::mt19937 rng(41);
    std::string noise(std::size_t{5} << 20, '\0');
    for (auto& c : noise) {
        c = static_cast<char>(rng());
    }
    const CraftedBlock randomised = randomisedBlock(20000, 42);
    const std::string data = craftStream({randomised}) + bz2Compress(noise, 9);
    ASSERT_GT(data.size(), Bz2StreamDecompressor::kMaxHeldInput + (1 << 20));
    const std::string plain = bz2_detail::decompressSequential(data, 0, kBz2NoLimit);
    for (const Cut cut : {Cut::Whole, Cut::EverySizeClass}) {
        SCOPED_TRACE(nameOf(cut));
        const Fed fed = feedInPieces(data, kBz2NoLimit, cut);
        EXPECT_EQ(fed.error, std::nullopt);
        EXPECT_TRUE(fed.output == plain);
    }
}

// The reader gives what the reader over libbz2 gave: the same bytes, and a fault in the same
// read, with the same text, however the output is asked for.
TEST(Bz2StreamDecoder, ReaderRefusesInTheReadLibbz2RefusedIn) {
    const std::size_t size = sample().plain.size();
    const std::size_t firstStream = sample().firstStreamOutput;
    // Bytes read before finish(): all, one short, one more, the first stream's.
    const std::size_t asks[] = {size, size - 1, size + 1, firstStream};
    const std::vector<Case> cases = streamCases();
    for (const Case& c : cases) {
        if (c.limit != kBz2NoLimit) {
            continue;
        }
        SCOPED_TRACE(c.name);
        for (const std::size_t total : asks) {
            for (const Cut cut : {Cut::Large, Cut::EverySizeClass}) {
                SCOPED_TRACE(std::to_string(total) + " bytes, " + nameOf(cut));
                const ReadOutcome expected = readInChunks<Libbz2Reader>(c.data, total, cut);
                const ReadOutcome ours = readInChunks<Bz2Reader>(c.data, total, cut);
                EXPECT_EQ(ours.error, expected.error);
                EXPECT_EQ(ours.reads, expected.reads);
                EXPECT_TRUE(ours.output == expected.output);
            }
        }
    }
}

// A block whose coded part reads whole but which fails before its first byte (found by the
// fuzz target): the reader's finish() refuses it as the reader over libbz2 does, for the fault,
// not for more data than expected.
TEST(Bz2StreamDecoder, ReaderFinishRefusesABlockThatFailsBeforeItsFirstByte) {
    const std::string data("\x42\x5a\x68\x39\x31\x41\x59\x26\x53\x59\x1e\xc2\x61\xdd\x00\x00"
                           "\x00\x01\x80\x3c\x00\x00\x10\x20\x00\x21\x80\x18\x59\x26\x86\xe1"
                           "\x77\x24\x53\x85\x09\x01\xec\x26\x1d\xd0",
                           42);
    for (const std::size_t total : {std::size_t{0}, std::size_t{1}}) {
        SCOPED_TRACE(std::to_string(total) + " bytes read first");
        const ReadOutcome expected = readInChunks<Libbz2Reader>(data, total, Cut::Large);
        const ReadOutcome ours = readInChunks<Bz2Reader>(data, total, Cut::Large);
        EXPECT_EQ(ours.error, expected.error);
        EXPECT_EQ(ours.reads, expected.reads);
    }
}

} // namespace
} // namespace lks
