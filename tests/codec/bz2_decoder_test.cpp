/*
 * Checks the library's own bzip2 decoder (decompressOwn) against the sequential decoder over
 * libbz2 (decompressSequential). The inputs are crafted streams, every cut and many flipped bits
 * of one, damaged columns whose links form several cycles, and large real data. Nearly every case
 * goes through expectSameAsLibbz2, which runs both decoders at several output limits and compares
 * either their output or their error text. outcomeOf turns a thrown Bz2Error into a value so that
 * two runs can be compared, and plainOf gives the expected text of crafted blocks without using
 * either decoder.
 */
#include "codec/bz2_decoder.h"

#include <optional>

#include <gtest/gtest.h>

#include "bz2_crafted.h"
#include "codec/bz2_sequential.h"
#include "peer_tools.h"

namespace lks {
namespace {

using test::binaryLike;
using test::CraftedBlock;
using test::craftStream;

// The result of one decode: the output, or the text of the Bz2Error that ended it, in which case
// output stays empty.
struct Outcome {
    std::string output;
    std::optional<std::string> error;
};

// Only Bz2Error is caught; any other exception escapes and fails the test.
template <class Decode> Outcome outcomeOf(Decode&& decode) {
    Outcome outcome;
    try {
        outcome.output = decode();
    } catch (const Bz2Error& e) {
        outcome.error = e.what();
    }
    return outcome;
}

// Our decoder against the one over libbz2: the same bytes, or the same fault with the same
// text, with no limit, at exactly the output's size and one byte short of it.
void expectSameAsLibbz2(const std::string& data, std::vector<std::size_t> moreLimits = {}) {
    // This run with no limit only decides which extra limits are tried; each limit is then run
    // again for both decoders.
    const Outcome reference =
        outcomeOf([&] { return bz2_detail::decompressSequential(data, 0, kBz2NoLimit); });
    std::vector<std::size_t> limits = std::move(moreLimits);
    limits.push_back(kBz2NoLimit);
    limits.push_back(0);
    if (!reference.error) {
        limits.push_back(reference.output.size());
        // The exact output size must pass and one byte less must behave alike; for an empty output
        // the second is skipped, as size() - 1 would wrap to the largest size_t.
        if (!reference.output.empty()) {
            limits.push_back(reference.output.size() - 1);
        }
    }
    for (const std::size_t limit : limits) {
        SCOPED_TRACE(limit);
        const Outcome expected =
            outcomeOf([&] { return bz2_detail::decompressSequential(data, 0, limit); });
        const Outcome ours = outcomeOf([&] { return bz2_detail::decompressOwn(data, 0, limit); });
        // Comparing the optionals demands that both fail with equal text or both succeed.
        EXPECT_EQ(ours.error, expected.error);
        if (!expected.error) {
            // Inside EXPECT_TRUE, a mismatch does not print outputs that may be megabytes long.
            EXPECT_TRUE(ours.output == expected.output);
        }
    }
}

// Each block's bytes with the first run-length step undone, in block order; randomised blocks and
// raw columns are not modelled.
std::string plainOf(const std::vector<CraftedBlock>& blocks) {
    std::string out;
    for (const auto& block : blocks) {
        out += test::undoFirstRunLength(block.bytes);
    }
    return out;
}

// The reference is CRC-32 bit by bit, most significant bit first, polynomial 0x04c11db7, started
// at all ones and not inverted; size 0 must return the start value unchanged.
TEST(Bz2Decoder, ChecksumMatchesTheBitByBitDefinition) {
    const std::string data = binaryLike(1000, 5);
    for (std::size_t size : {0u, 1u, 7u, 8u, 9u, 63u, 1000u}) {
        std::uint32_t slow = 0xffffffffu;
        for (std::size_t i = 0; i < size; ++i) {
            slow ^= static_cast<std::uint32_t>(static_cast<unsigned char>(data[i])) << 24;
            for (int bit = 0; bit < 8; ++bit) {
                slow = (slow & 0x80000000u) != 0 ? (slow << 1) ^ 0x04c11db7u : slow << 1;
            }
        }
        EXPECT_EQ(bz2_detail::bz2Crc(0xffffffffu,
                                     reinterpret_cast<const unsigned char*>(data.data()), size),
                  slow);
    }
}

TEST(Bz2Decoder, CraftedStreamsDecodeAsLibbz2DecodesThem) {
    const std::string text = binaryLike(20000, 9);
    CraftedBlock longCodes{binaryLike(3000, 4)};
    longCodes.longCodes = true;
    CraftedBlock sixTables{text};
    sixTables.tables = 6;
    CraftedBlock manySelectors{binaryLike(2000, 6)};
    manySelectors.tables = 3;
    manySelectors.selectors = 32767;
    // 900 000 equal bytes: each five of them decode to 4 + that byte's value copies.
    CraftedBlock fullBlock{std::string(900000, 'x')};
    // One byte more than level 9 allows before the Burrows-Wheeler step, so no plain text is
    // expected.
    CraftedBlock overFull{std::string(900001, 'x')};
    // The last four bytes are equal and no count follows them.
    CraftedBlock endsInFour{"abcdzzzz"};
    CraftedBlock badCrc{text};
    badCrc.badCrc = true;
    // Only the flag is set: the column is not randomised and no crc is given, so only agreement
    // with libbz2 is checked.
    CraftedBlock randomised{"plain text of a randomised block"};
    randomised.randomised = true;

    const std::string one = craftStream({CraftedBlock{text}});
    const std::string empty = craftStream({});
    // A full level-9 block of one byte and more text from libbz2, placed between crafted streams
    // in the concatenation case.
    const std::string libbz2Stream = bz2Compress(std::string(900000, 'q') + text, 9);
    const struct {
        const char* name;
        std::string data;
        std::optional<std::string> plain; // what it must decode to, when it is valid
    } cases[] = {
        {"20-bit codes", craftStream({longCodes}), plainOf({longCodes})},
        {"six tables in turn", craftStream({sixTables}), plainOf({sixTables})},
        {"32767 selectors", craftStream({manySelectors}), plainOf({manySelectors})},
        {"900 kB of one byte", craftStream({fullBlock}), plainOf({fullBlock})},
        {"one byte too many for level 9", craftStream({overFull}), std::nullopt},
        {"900 kB of one byte at level 8", craftStream({fullBlock}, 8), std::nullopt},
        {"several blocks", craftStream({longCodes, sixTables, CraftedBlock{"z"}}, 1),
         plainOf({longCodes, sixTables, CraftedBlock{"z"}})},
        {"concatenated streams", one + empty + libbz2Stream + one,
         plainOf({CraftedBlock{text}}) + std::string(900000, 'q') + text +
             plainOf({CraftedBlock{text}})},
        {"empty stream", empty, std::string()},
        {"no data", std::string(), std::nullopt},
        {"bad block checksum", craftStream({CraftedBlock{"abc"}, badCrc}), std::nullopt},
        {"bad stream checksum", craftStream({CraftedBlock{text}}, 9, true), std::nullopt},
        {"ends in four equal bytes without a count", craftStream({endsInFour}), std::nullopt},
        {"randomised block", craftStream({randomised}), std::nullopt},
        {"trailing garbage", one + "garbage", std::nullopt},
        {"trailing zero bytes", one + std::string(4, '\0'), std::nullopt},
        {"trailing start of a header", one + "BZh", std::nullopt},
        {"not bzip2", "PK\x03\x04 not bzip2", std::nullopt},
        {"bad level", "BZh0", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expectSameAsLibbz2(c.data);
        // Cases with a plain text must also decode to it; the others need only match libbz2,
        // whether it fails or not.
        if (c.plain) {
            EXPECT_TRUE(bz2_detail::decompressOwn(c.data, 0, kBz2NoLimit) == *c.plain);
        }
    }
}

TEST(Bz2Decoder, EveryCutAndEveryFlippedBitIsRefusedAsLibbz2RefusesIt) {
    CraftedBlock longCodes{binaryLike(300, 4)};
    longCodes.longCodes = true;
    CraftedBlock sixTables{binaryLike(400, 2) + "aaaaaaaaaaa"};
    sixTables.tables = 6;
    const std::string stream = craftStream({longCodes, sixTables}) + bz2Compress("tail", 9);
    // Every prefix from empty to one byte short; the trailing libbz2 stream puts cuts inside a
    // second stream too.
    for (std::size_t cut = 0; cut < stream.size(); ++cut) {
        SCOPED_TRACE(cut);
        expectSameAsLibbz2(stream.substr(0, cut));
    }
    // A stride of 3 bits, coprime to 8, moves the flipped bit through every position within a byte
    // in turn.
    for (std::size_t bit = 0; bit < stream.size() * 8; bit += 3) {
        SCOPED_TRACE(bit);
        std::string flipped = stream;
        flipped[bit / 8] = static_cast<char>(flipped[bit / 8] ^ (0x80 >> (bit % 8)));
        expectSameAsLibbz2(flipped);
    }
}

// Damaged columns whose links form several cycles: libbz2 walks n links from the start, round
// the start's cycle again and again, and refuses the block at its checksum; what it wrote
// before decides whether the output limit or the damage shows first, at every limit.
TEST(Bz2Decoder, ColumnsOfSeveralCyclesGiveLibbz2sOutputBeforeTheirRefusal) {
    const std::string cycles[] = {
        "abab", "aabb", "bbbbaaaa", "ccccccccbbbbbbbbaaaa", "zzzzzyyyy", "abcabcabcabcxyxy"};
    for (const auto& column : cycles) {
        // Each column is tried with every row as origPtr, so the walk starts in each of its
        // cycles.
        for (std::uint32_t origPtr = 0; origPtr < column.size(); ++origPtr) {
            SCOPED_TRACE(column + " " + std::to_string(origPtr));
            CraftedBlock block;
            block.column = column;
            block.origPtr = origPtr;
            std::vector<std::size_t> limits;
            // Limits 1, 8, 15 … 1198 are added to the ones expectSameAsLibbz2 picks, so that the
            // limit falls before, inside and after what libbz2 writes before its refusal.
            for (std::size_t limit = 1; limit < 1200; limit += 7) {
                limits.push_back(limit);
            }
            expectSameAsLibbz2(craftStream({block}), limits);
        }
    }
}

TEST(Bz2Decoder, RealDataDecodesAsLibbz2DecodesIt) {
    for (const int level : {1, 9}) {
        SCOPED_TRACE(level);
        // About 2.9 MB spans several blocks at both levels, and the 300 000 zero bytes form long
        // runs.
        const std::string data =
            binaryLike(2500000, 3) + std::string(300000, '\0') + binaryLike(100000, 4);
        const std::string compressed = bz2Compress(data, level);
        EXPECT_TRUE(bz2_detail::decompressOwn(compressed, 0, kBz2NoLimit) == data);
        EXPECT_TRUE(bz2_detail::decompressOwn(compressed, data.size(), data.size()) == data);
        // One byte short of the output must be refused.
        EXPECT_THROW(bz2_detail::decompressOwn(compressed, 0, data.size() - 1), Bz2Error);
    }
}

} // namespace
} // namespace lks
