/*
 * Checks bsdiffMakeByBlocks, which builds a patch from an old and a new source block by block. It
 * asks a factory for spill objects and hands the patch to a sink piece by piece. Every patch it
 * makes must give the new bytes through both bsdiffApply and Debian's bspatch. Its size is
 * compared with the suffix-sorting bsdiffMake. The block size chosen for a memory allowance is
 * checked through diffBlockWithin and blockIndexBytes.
 */
#include "codec/bsdiff_blocks.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "bsdiff_test_support.h"
#include "peer_tools.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace lks {
namespace {

using test::binaryLike;
using test::bspatchResult;
using test::mutate;
using test::StringOldSource;

// The blocks wait in memory here; the release tool keeps them in scratch files.
class StringSpill : public BsdiffSpill {
public:
    // Bytes build up in memory until giveBack hands them all to the sink in one call.
    void append(std::string_view bytes) override { bytes_.append(bytes); }
    void giveBack(const BsdiffSink& sink) override { sink(bytes_); }

private:
    std::string bytes_;
};

std::string makeByBlocks(std::string_view old, std::string_view newer, std::size_t block) {
    StringOldSource oldSource(old);
    StringOldSource newSource(newer);
    std::string patch;
    // The factory gives a fresh, empty StringSpill each time the maker asks for one.
    bsdiffMakeByBlocks(
        oldSource, newSource, block, [] { return std::make_unique<StringSpill>(); },
        [&](std::string_view piece) { patch.append(piece); });
    return patch;
}

// Past the maker's read piece (4 MiB) and the literals it holds back (1 MiB): a moved stretch,
// a long run without any match, runs of one byte and edits on piece boundaries.
TEST(BsdiffMakeByBlocks, EveryShapeOfChangeRoundTripsThroughBspatch) {
    const std::string base = binaryLike(20000, 31);
    std::string inserted = base;
    inserted.insert(5000, binaryLike(3000, 32));
    // At 9 MiB this spans two full 4 MiB read pieces. rotated puts big's last 6 MiB first, then 6
    // MiB of unrelated bytes, then big's first 3 MiB, for 15 MiB in all.
    const std::string big = binaryLike(std::size_t{9} << 20, 61);
    std::string rotated =
        big.substr(3 << 20) + binaryLike(std::size_t{6} << 20, 62) + big.substr(0, 3 << 20);
    std::string edgeEdits = big;
    // This flips bit 0x40 at 4 MiB − 10 and 8 MiB − 10. The next spot, 12 MiB − 10, lies past the
    // 9 MiB end.
    for (std::size_t at = (std::size_t{4} << 20) - 10; at < edgeEdits.size(); at += 4 << 20) {
        edgeEdits[at] = static_cast<char>(edgeEdits[at] ^ 0x40);
    }
    const struct {
        const char* name;
        std::string old;
        std::string newer;
        std::size_t block;
    } cases[] = {
        {"both empty", "", "", 64},
        {"empty old", "", base, 64},
        {"empty new", base, "", 64},
        {"shorter than a block", "abc", "abd", 64},
        {"identical", base, base, 64},
        {"completely different", base, binaryLike(25000, 99), 64},
        {"insertion", base, inserted, 64},
        {"scattered edits", base, mutate(base, 33, 30), 128},
        {"one byte repeated", std::string(70000, 'a'),
         std::string(40000, 'a') + "b" + std::string(29999, 'a'), 64},
        {"zeros around data", std::string(100000, '\0') + base,
         base + std::string(300000, '\0') + base, 256},
        {"moved stretch and a long fresh run", big, rotated, 64},
        {"edits beside the read pieces' edges", big, edgeEdits, 4096},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string patch = makeByBlocks(c.old, c.newer, c.block);
        // EXPECT_TRUE with == keeps a failure from printing strings many MiB long.
        EXPECT_TRUE(bsdiffApply(c.old, patch) == c.newer);
        EXPECT_TRUE(bspatchResult(c.old, patch) == c.newer);
    }
}

// Whole stretches cost a triple each: a pair changed by an insertion, a move and edits a few
// KiB wide gets about the patch suffix sorting gives.
TEST(BsdiffMakeByBlocks, SharedStretchesCostAboutWhatSuffixSortingPays) {
    std::string old = binaryLike(std::size_t{6} << 20, 71);
    std::string newer = old;
    // This makes six 4 KiB edits, at 100000 bytes past each MiB from 0 to 5. Each edit has its own
    // seed.
    for (std::size_t at = 100000; at + 4096 < newer.size(); at += 1 << 20) {
        const std::string edit = binaryLike(4096, static_cast<std::uint32_t>(at));
        newer.replace(at, edit.size(), edit);
    }
    newer.insert(3 << 20, binaryLike(256 << 10, 72));
    // After the 256 KiB insertion at 3 MiB, the first MiB is moved to the end.
    newer = newer.substr(1 << 20) + newer.substr(0, 1 << 20);

    const std::string byBlocks = makeByBlocks(old, newer, 64);
    const std::string sorted = bsdiffMake(old, newer);
    EXPECT_TRUE(bsdiffApply(old, byBlocks) == newer);
    // The block patch may be up to 5% larger than the suffix-sorted one.
    EXPECT_LE(byBlocks.size(), sorted.size() * 105 / 100)
        << "blocks " << byBlocks.size() << ", sorted " << sorted.size();
}

TEST(BsdiffMakeByBlocks, TheBlockFollowsTheMemoryAllowed) {
    const std::uint64_t gib3 = std::uint64_t{3} << 30;
    // With a 1 TiB allowance, a 3 GiB file gets the smallest block. Its index still takes no more
    // than half the file's size.
    EXPECT_EQ(diffBlockWithin(gib3, std::uint64_t{1} << 40), kSmallestDiffBlock);
    EXPECT_LE(blockIndexBytes(gib3, kSmallestDiffBlock), gib3 / 2);
    const std::size_t within = diffBlockWithin(gib3, std::uint64_t{100} << 20);
    EXPECT_LE(blockIndexBytes(gib3, within), std::uint64_t{100} << 20);
    // The chosen block is the smallest that fits 100 MiB: halving it makes the index go over.
    EXPECT_GT(blockIndexBytes(gib3, within / 2), std::uint64_t{100} << 20);
    // With no memory allowed, the largest block is chosen.
    EXPECT_EQ(diffBlockWithin(gib3, 0), kLargestDiffBlock);
}

} // namespace
} // namespace lks
