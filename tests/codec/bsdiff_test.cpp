#include "codec/bsdiff.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "bsdiff_test_support.h"
#include "codec/bsdiff_format.h"
#include "codec/bsdiff_index.h"
#include "codec/bz2.h"
#include "peer_tools.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace lks {
namespace {

using test::binaryLike;
using test::bspatchResult;
using test::mutate;
using test::runTool;
using test::StringOldSource;
using testing::readFile;
using testing::TemporaryDirectory;
using testing::writeFile;

using Triple = std::array<std::int64_t, 3>;

std::string encodeTriples(const std::vector<Triple>& triples) {
    std::string out(triples.size() * 24, '\0');
    for (std::size_t i = 0; i < triples.size(); ++i) {
        for (std::size_t j = 0; j < 3; ++j) {
            bsdiff_format::writeOffset(triples[i][j], out.data() + i * 24 + j * 8);
        }
    }
    return out;
}

// A patch built by hand, so that every field can be made to lie.
struct PatchParts {
    std::string control;
    std::string diff;
    std::string extra;
    std::int64_t newSize = 0;
    std::string magic = "BSDIFF40";
    std::int64_t controlLength = -1; // -1: the real compressed length
    std::int64_t diffLength = -1;

    std::string build() const {
        const std::string c = bz2Compress(control);
        const std::string d = bz2Compress(diff);
        const std::string e = bz2Compress(extra);
        std::string header(32, '\0');
        header.replace(0, magic.size(), magic);
        bsdiff_format::writeOffset(controlLength == -1 ? std::int64_t(c.size()) : controlLength,
                                   header.data() + 8);
        bsdiff_format::writeOffset(diffLength == -1 ? std::int64_t(d.size()) : diffLength,
                                   header.data() + 16);
        bsdiff_format::writeOffset(newSize, header.data() + 24);
        return header + c + d + e;
    }
};

// Old "abcdef"; new "bcdXYZ" from a diff run of three bytes at old position 1 and an extra
// run of three bytes.
PatchParts validParts() {
    PatchParts parts;
    parts.diff = std::string(3, '\0');
    parts.extra = "XYZ";
    parts.newSize = 6;
    parts.control = encodeTriples({{0, 0, 1}, {3, 3, 0}});
    return parts;
}

const std::string kOld = "abcdef";

// The streaming applier's result gathered whole, with the largest piece it gave.
struct StreamedResult {
    std::string bytes;
    std::size_t largestPiece = 0;
    std::size_t largestRead = 0;
};

StreamedResult
applyStreaming(std::string_view old, std::string_view patch,
               std::uint64_t maxNewSize = std::numeric_limits<std::uint64_t>::max()) {
    StringOldSource source(old);
    StreamedResult result;
    bsdiffApplyStreaming(
        source, patch,
        [&](std::string_view piece) {
            result.bytes.append(piece);
            result.largestPiece = std::max(result.largestPiece, piece.size());
        },
        maxNewSize);
    result.largestRead = source.largestRead;
    return result;
}

TEST(BsdiffApply, HandBuiltPatchAndOldBytesOutsideTheOldFile) {
    EXPECT_EQ(bsdiffApply(kOld, validParts().build()), "bcdXYZ");

    // A diff run that starts before the old file and runs past its end adds to zero there.
    PatchParts parts;
    parts.control = encodeTriples({{0, 0, -2}, {10, 0, 0}});
    parts.diff = std::string("\x01\x02") + std::string(6, '\0') + "\x03\x04";
    parts.newSize = 10;
    EXPECT_EQ(bsdiffApply(kOld, parts.build()), std::string("\x01\x02") + "abcdef\x03\x04");
}

TEST(BsdiffApply, HostilePatchesAreRefusedAndOddValidOnesApplyAsBspatchDoes) {
    const std::string good = validParts().build();
    const auto with = [](auto change) {
        PatchParts parts = validParts();
        change(parts);
        return parts.build();
    };
    const std::int64_t huge = std::int64_t{1} << 62;
    const std::int64_t largest = std::numeric_limits<std::int64_t>::max();
    const struct {
        const char* name;
        std::string patch;
        bool valid = false; // applies, with the result Debian's bspatch gives
    } cases[] = {
        {"empty", ""},
        {"short header", good.substr(0, 20)},
        {"bad magic", with([](PatchParts& p) { p.magic = "BSDIFF41"; })},
        {"negative control length", with([](PatchParts& p) { p.controlLength = -5; })},
        {"negative diff length", with([](PatchParts& p) { p.diffLength = -1000; })},
        {"negative new size", with([](PatchParts& p) { p.newSize = -6; })},
        {"control length past the patch", with([](PatchParts& p) { p.controlLength = 1 << 20; })},
        {"diff length past the patch", with([](PatchParts& p) { p.diffLength = huge; })},
        {"lengths overflow together", with([](PatchParts& p) {
             p.controlLength = huge;
             p.diffLength = huge;
         })},
        {"truncated extra block", good.substr(0, good.size() - 5)},
        {"block not bzip2", good.substr(0, 32) + std::string(good.size() - 32, 'Z')},
        {"control not whole triples", with([](PatchParts& p) { p.control.pop_back(); })},
        {"control ends early", with([](PatchParts& p) { p.control.resize(24); })},
        {"negative diff run", with([](PatchParts& p) {
             p.control = encodeTriples({{-3, 9, 0}});
         })},
        {"negative extra run", with([](PatchParts& p) {
             p.control = encodeTriples({{9, -3, 0}});
         })},
        {"diff run past new size", with([](PatchParts& p) {
             p.control = encodeTriples({{7, 0, 0}});
             p.diff = std::string(7, '\0');
         })},
        {"diff run past diff block", with([](PatchParts& p) {
             p.control = encodeTriples({{5, 1, 0}});
         })},
        {"extra run past new size", with([](PatchParts& p) {
             p.control = encodeTriples({{3, 4, 0}});
             p.extra = "XYZW";
         })},
        {"extra run past extra block", with([](PatchParts& p) {
             p.control = encodeTriples({{2, 4, 0}});
         })},
        {"huge new size, tiny blocks", with([](PatchParts& p) { p.newSize = huge; })},
        {"new size a little beyond the blocks", with([](PatchParts& p) { p.newSize = 7; })},
        {"old position overflows", with([](PatchParts& p) {
             p.control = encodeTriples({{0, 0, huge}, {0, 0, huge}, {0, 0, huge}, {3, 3, 0}});
         })},
        {"old position overflows below", with([](PatchParts& p) {
             p.control = encodeTriples({{0, 0, -huge}, {0, 0, -huge}, {0, 0, -huge}, {3, 3, 0}});
         })},
        // With a new size of 2^62 or more, diff runs alone can carry the old position past
        // the largest signed value.
        {"new size 2^62, diff runs overflow the old position", with([&](PatchParts& p) {
             p.newSize = huge;
             p.control = encodeTriples({{0, 0, largest - huge + 1}, {huge, 0, 0}});
         })},
        {"new size 2^63 - 1, diff runs overflow the old position", with([&](PatchParts& p) {
             p.newSize = largest;
             p.control = encodeTriples({{huge, 0, 0}, {huge - 1, 0, 0}, {1, 0, 0}});
         })},
        {"new size 2^63 - 1, tiny blocks", with([&](PatchParts& p) { p.newSize = largest; })},
        // Old bytes outside the old file count as zero, however far out the position goes.
        {"old position far past the end", with([](PatchParts& p) {
             p.control = encodeTriples({{0, 0, 1000}, {3, 3, 0}});
             p.diff = "\x01\x02\x03";
         }),
         true},
        {"old position out past the end and back", with([](PatchParts& p) {
             p.control = encodeTriples({{1, 0, 1000}, {1, 0, -1000}, {1, 3, 0}});
             p.diff = "\x01\x02\x03";
         }),
         true},
        {"old position 2^62 out and back", with([&](PatchParts& p) {
             p.control = encodeTriples({{0, 0, huge}, {2, 0, -huge}, {1, 3, 0}});
             p.diff = "\x01\x02\x03";
         }),
         true},
        {"old position far before the start", with([](PatchParts& p) {
             p.control = encodeTriples({{0, 0, -1000}, {3, 3, 0}});
             p.diff = "\x01\x02\x03";
         }),
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.valid) {
            std::string ours;
            EXPECT_NO_THROW(ours = bsdiffApply(kOld, c.patch));
            EXPECT_EQ(ours, bspatchResult(kOld, c.patch));
            std::string streamed;
            EXPECT_NO_THROW(streamed = applyStreaming(kOld, c.patch).bytes);
            EXPECT_EQ(streamed, ours);
        } else {
            EXPECT_THROW(bsdiffApply(kOld, c.patch), PatchError);
            EXPECT_THROW(applyStreaming(kOld, c.patch), PatchError);
        }
    }
    EXPECT_THROW(bsdiffApply(kOld, good, 5), PatchError);
    EXPECT_THROW(applyStreaming(kOld, good, 5), PatchError);
}

TEST(BsdiffApply, OutputBeyondWhatThePatchVouchesForIsBuiltFromDecodedBlocks) {
    // 10 MiB from a patch of a few hundred bytes: too large to reserve on the header's word,
    // so the blocks are decoded first.
    const std::string old = binaryLike(10 * 1024 * 1024, 81);
    PatchParts parts;
    parts.control = encodeTriples({{5 * 1024 * 1024, 3, 5}, {5 * 1024 * 1024 - 5, 0, 0}});
    parts.diff = std::string(10 * 1024 * 1024 - 5, '\0');
    parts.diff[7] = 1;
    parts.extra = "XYZ";
    parts.newSize = 10 * 1024 * 1024 - 2;
    const std::string patch = parts.build();
    ASSERT_LT(patch.size(), 1000u);
    std::string expected = old.substr(0, 5 * 1024 * 1024) + "XYZ" +
                           old.substr(5 * 1024 * 1024 + 5, 5 * 1024 * 1024 - 5);
    expected[7] = static_cast<char>(expected[7] + 1);
    EXPECT_EQ(bsdiffApply(old, patch), expected);
    EXPECT_EQ(applyStreaming(old, patch).bytes, expected);

    // The same claim with a diff block that falls short is refused.
    parts.diff.resize(parts.diff.size() - 1);
    EXPECT_THROW(bsdiffApply(old, parts.build()), PatchError);
    EXPECT_THROW(applyStreaming(old, parts.build()), PatchError);
}

TEST(BsdiffApplyStreaming, WorksInSmallPiecesWhateverTheRunLengths) {
    // Runs far longer than a piece, a patch from our maker and one from the bsdiff tool: the
    // result is the same as whole, yet no piece given or read is more than a few hundred KiB.
    const std::string old = binaryLike(2 * 1024 * 1024, 61);
    std::string newer = mutate(old, 62, 50);
    newer.insert(1024 * 1024, binaryLike(600 * 1024, 63));
    TemporaryDirectory dir;
    writeFile(dir / "old", old);
    writeFile(dir / "new", newer);
    ASSERT_EQ(runTool({"bsdiff", (dir / "old").string(), (dir / "new").string(),
                       (dir / "peer.patch").string()}),
              0);
    for (const std::string& patch : {bsdiffMake(old, newer), readFile(dir / "peer.patch")}) {
        const StreamedResult result = applyStreaming(old, patch);
        EXPECT_TRUE(result.bytes == newer);
        EXPECT_GT(result.largestPiece, 0u);
        EXPECT_LE(result.largestPiece, 256u * 1024);
        EXPECT_LE(result.largestRead, 256u * 1024);
    }

    // A sink that refuses stops the apply with its own error.
    StringOldSource source(old);
    EXPECT_THROW(bsdiffApplyStreaming(source, bsdiffMake(old, newer),
                                      [](std::string_view) { throw std::runtime_error("full"); }),
                 std::runtime_error);
}

TEST(BsdiffApply, AppliesPatchesMadeByTheBsdiffTool) {
    const std::string old = binaryLike(600000, 21);
    // The tool cannot map an empty file, so empty inputs are left to our own round trips.
    const std::string cases[] = {mutate(old, 22, 40), old, binaryLike(5000, 23), "x"};
    TemporaryDirectory dir;
    writeFile(dir / "old", old);
    for (const auto& newer : cases) {
        SCOPED_TRACE(newer.size());
        writeFile(dir / "new", newer);
        ASSERT_EQ(runTool({"bsdiff", (dir / "old").string(), (dir / "new").string(),
                           (dir / "patch").string()}),
                  0);
        EXPECT_EQ(bsdiffApply(old, readFile(dir / "patch")), newer);
        EXPECT_EQ(applyStreaming(old, readFile(dir / "patch")).bytes, newer);
    }
}

TEST(BsdiffMake, RoundTripsEdgeInputs) {
    const std::string base = binaryLike(20000, 31);
    std::string inserted = base;
    inserted.insert(5000, binaryLike(3000, 32));
    std::string deleted = base;
    deleted.erase(12000, 4000);
    const struct {
        const char* name;
        std::string old;
        std::string newer;
    } cases[] = {
        {"both empty", "", ""},
        {"empty old", "", base},
        {"empty new", base, ""},
        {"single bytes", "a", "b"},
        {"identical", base, base},
        {"completely different", base, binaryLike(25000, 99)},
        {"insertion", base, inserted},
        {"deletion", base, deleted},
        {"scattered edits", base, mutate(base, 33, 30)},
        {"repetitive", std::string(5000, 'a'),
         std::string(4000, 'a') + "b" + std::string(999, 'a')},
        {"all byte values", std::string(256, '\0'), binaryLike(256, 5)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string patch = bsdiffMake(c.old, c.newer);
        EXPECT_EQ(bsdiffApply(c.old, patch), c.newer);
        EXPECT_EQ(applyStreaming(c.old, patch).bytes, c.newer);
    }
}

TEST(BsdiffMake, BspatchToolAppliesOurPatches) {
    const std::string old = binaryLike(800000, 41);
    const std::string newer = mutate(old, 42, 60);
    TemporaryDirectory dir;
    writeFile(dir / "old", old);
    writeFile(dir / "new", newer);
    const std::string ours = bsdiffMake(old, newer);
    writeFile(dir / "ours.patch", ours);
    ASSERT_EQ(runTool({"bspatch", (dir / "old").string(), (dir / "out").string(),
                       (dir / "ours.patch").string()}),
              0);
    EXPECT_EQ(readFile(dir / "out"), newer);

    // Same method, so about the same size as the tool's own patch.
    // (checked on the small pair: the tool takes long on large files)
    ASSERT_EQ(runTool({"bsdiff", (dir / "old").string(), (dir / "new").string(),
                       (dir / "peer.patch").string()}),
              0);
    EXPECT_LE(ours.size(), readFile(dir / "peer.patch").size() * 102 / 100);
}

TEST(BsdiffMake, LargeFilesScannedInSlicesStillApplyWithBspatch) {
    const std::string old = binaryLike(9 * 1024 * 1024 / 2, 91);
    const std::string newer = mutate(old, 92, 80);
    const std::string patch = bsdiffMake(old, newer);
    EXPECT_EQ(bsdiffApply(old, patch), newer);
    TemporaryDirectory dir;
    writeFile(dir / "old", old);
    writeFile(dir / "patch", patch);
    ASSERT_EQ(runTool({"bspatch", (dir / "old").string(), (dir / "out").string(),
                       (dir / "patch").string()}),
              0);
    EXPECT_EQ(readFile(dir / "out"), newer);
    // Close edits cost little: far below the size of the changed material.
    EXPECT_LT(patch.size(), 200000u);
}

// Past the sorter's 32-bit bound a file is indexed in parts, each with its own base: a piece
// of the file is found where it lies, however far in, and a piece across the end of a part is
// found up to that end (the scan finds the rest in the next part). Tried with parts made small.
TEST(OldFileIndex, AFileCutIntoPartsFindsEveryPieceWhereItLies) {
    constexpr std::int64_t kLargestPart = (1 << 20) + 3;
    const std::string old = testing::incompressibleBytes(std::size_t{5} << 20, 93);
    const auto size = static_cast<std::int64_t>(old.size());
    const OldFileIndex index(old, kLargestPart);
    const std::int64_t parts = (size + kLargestPart - 1) / kLargestPart;
    const auto bytes = reinterpret_cast<const std::uint8_t*>(old.data());
    constexpr std::int64_t kPiece = 4096;
    for (std::int64_t part = 0; part < parts; ++part) {
        const std::int64_t begin = size * part / parts;
        const std::int64_t end = size * (part + 1) / parts;
        SCOPED_TRACE("part " + std::to_string(part));
        for (const std::int64_t at : {begin, (begin + end) / 2, end - kPiece, end - kPiece / 2}) {
            const std::int64_t length = std::min(kPiece, size - at);
            const OldFileIndex::Match match = index.longestMatch(bytes + at, length);
            EXPECT_EQ(match.position, at);
            EXPECT_EQ(match.length, std::min(length, end - at));
        }
    }
}

} // namespace
} // namespace lks
