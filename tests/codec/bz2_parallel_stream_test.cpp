#include "codec/bz2_parallel_stream.h"

#include <algorithm>
#include <optional>
#include <random>
#include <vector>

#include <gtest/gtest.h>
#include <sys/resource.h>

#include "bz2_reference.h"
#include "codec/bz2.h"
#include "codec/bz2_parallel.h"
#include "peer_tools.h"
#include "support/files.h"
#include "support/lone_marker.h"
#include "support/temp_dir.h"

namespace lks {
namespace {

using test::binaryLike;
using test::runTool;
using testing::readFile;
using testing::TemporaryDirectory;
using testing::writeFile;

struct Outcome {
    std::string output;
    std::uint64_t outputSize = 0;
    std::optional<std::string> error;
};

// Feeds data in pieces of `piece` bytes (0: random sizes up to 64 KiB) and finishes.
template <class Decoder>
Outcome decode(std::string_view data, std::size_t piece, std::size_t limit, unsigned threads) {
    Outcome outcome;
    std::mt19937 rng(static_cast<std::uint32_t>(data.size()));
    try {
        std::optional<Decoder> decoder;
        const auto sink = [&](std::string_view out) { outcome.output.append(out); };
        if constexpr (std::is_same_v<Decoder, Bz2ParallelStreamDecompressor>) {
            decoder.emplace(sink, limit, threads);
        } else {
            decoder.emplace(sink, limit);
        }
        for (std::size_t at = 0; at < data.size();) {
            const std::size_t size = piece != 0 ? piece : 1 + rng() % 65536;
            decoder->feed(data.substr(at, size));
            at += size;
        }
        decoder->finish();
        outcome.outputSize = decoder->outputSize();
    } catch (const Bz2Error& e) {
        outcome.error = e.what();
    }
    return outcome;
}

Outcome parallel(std::string_view data, std::size_t piece, unsigned threads = 2,
                 std::size_t limit = kBz2NoLimit) {
    return decode<Bz2ParallelStreamDecompressor>(data, piece, limit, threads);
}

Outcome sequential(std::string_view data, std::size_t piece = 0, std::size_t limit = kBz2NoLimit) {
    return decode<Bz2StreamDecompressor>(data, piece, limit, 1);
}

std::string toolCompress(const std::string& data, std::vector<std::string> tool) {
    TemporaryDirectory dir;
    writeFile(dir / "data", data);
    tool.push_back((dir / "data").string());
    EXPECT_EQ(runTool(tool), 0);
    return readFile(dir / "data.bz2");
}

std::string toolDecompress(const std::string& compressed) {
    TemporaryDirectory dir;
    writeFile(dir / "data.bz2", compressed);
    EXPECT_EQ(runTool({"bzip2", "-d", (dir / "data.bz2").string()}), 0);
    return readFile(dir / "data");
}

// Overwrites `count` bits of data at bit position `bit` with the low bits of value.
void putBits(std::string& data, std::uint64_t bit, std::uint64_t value, int count) {
    for (int i = count - 1; i >= 0; --i, ++bit) {
        const auto mask = static_cast<unsigned char>(0x80u >> (bit & 7));
        auto& byte = reinterpret_cast<unsigned char&>(data[bit >> 3]);
        byte = ((value >> i) & 1u) != 0 ? (byte | mask) : (byte & ~mask);
    }
}

TEST(Bz2ParallelStream, SameOutputAsTheToolsAndTheSequentialDecoder) {
    const std::string game = binaryLike(2500000, 81);
    const std::string small = binaryLike(150000, 82);
    const struct {
        const char* name;
        std::string data;
    } cases[] = {
        {"bzip2 -1", toolCompress(game, {"bzip2", "-1", "-k"})},
        {"bzip2 -9", toolCompress(game, {"bzip2", "-9", "-k"})},
        {"pbzip2", toolCompress(game, {"pbzip2", "-b1", "-p2", "-k"})},
        {"lbzip2 -9", toolCompress(game, {"lbzip2", "-9", "-n2", "-k"})},
        {"lbzip2 -1", toolCompress(game, {"lbzip2", "-1", "-n2", "-k"})},
        {"one small block", toolCompress(small, {"bzip2", "-9", "-k"})},
        {"empty stream", toolCompress("", {"bzip2", "-k"})},
        {"streams of levels 1, 9 and empty",
         bz2Compress(small, 1) + bz2Compress(game, 9) + bz2Compress("", 5) + bz2Compress("z", 2)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string expected = toolDecompress(c.data);
        ASSERT_EQ(sequential(c.data).output, expected);
        for (const std::size_t piece : {std::size_t{0}, std::size_t{4095}, c.data.size()}) {
            for (const unsigned threads : {2u, 3u}) {
                SCOPED_TRACE(std::to_string(piece) + " bytes a piece, threads " +
                             std::to_string(threads));
                const Outcome ours = parallel(c.data, piece, threads);
                EXPECT_EQ(ours.error, std::nullopt);
                EXPECT_TRUE(ours.output == expected);
                EXPECT_EQ(ours.outputSize, expected.size());
            }
        }
    }
    // One byte at a time, every marker and header straddles pieces.
    const std::string pbzip2 = toolCompress(small + small, {"pbzip2", "-b1", "-p2", "-k"});
    EXPECT_TRUE(parallel(pbzip2, 1).output == small + small);
    const std::string level1 = bz2Compress(binaryLike(400000, 83), 1);
    EXPECT_TRUE(parallel(level1, 1).output == binaryLike(400000, 83));
}

// bzip2's checksum: CRC-32 without reflection, started at all ones, not yet inverted.
std::uint32_t bzip2Crc(std::uint32_t crc, std::string_view data) {
    for (const unsigned char byte : data) {
        crc ^= std::uint32_t{byte} << 24;
        for (int i = 0; i < 8; ++i) {
            crc = (crc & 0x80000000u) != 0 ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
        }
    }
    return crc;
}

// Data whose bzip2 -9 block holds the block marker pattern 22 bits into its own header, where
// no scanner can tell it from a real one: the checksum's low 10 bits, the "not randomised"
// bit, the place of the unrotated text among the sorted rotations and the bitmap of the byte
// groups in use spell out 0x314159265359. That place is the number of bytes below the first
// byte (which occurs once); the checksum is steered by the last three bytes.
std::string dataWithAFalseMarker() {
    // Bytes in use: the groups 0x00, 0x30, 0x40, 0x60, 0x80, 0x90 and 0xc0 of sixteen.
    std::string below;
    std::string above;
    for (int c = 0; c < 256; ++c) {
        if (c < 0x10 || (c >= 0x30 && c < 0x50)) {
            below.push_back(static_cast<char>(c));
        } else if ((c > 0x60 && c < 0x70) || (c >= 0x80 && c < 0xa0) || (c >= 0xc0 && c < 0xd0)) {
            above.push_back(static_cast<char>(c));
        }
    }
    constexpr std::size_t kBelow = 706866;
    constexpr std::size_t kSize = 800000;
    std::vector<bool> isBelow(kSize - 4, false);
    std::fill_n(isBelow.begin(), kBelow, true);
    std::mt19937 rng(3);
    std::shuffle(isBelow.begin(), isBelow.end(), rng);
    std::string data(1, '\x60');
    const auto pick = [&](const std::string& from) {
        char c = 0;
        do { // no runs of four, which bzip2 would shorten before sorting
            c = from[rng() % from.size()];
        } while (data.size() >= 3 && data[data.size() - 1] == c && data[data.size() - 2] == c &&
                 data[data.size() - 3] == c);
        data.push_back(c);
    };
    for (const bool b : isBelow) {
        pick(b ? below : above);
    }
    const std::uint32_t prefixCrc = bzip2Crc(0xffffffffu, data);
    for (;;) {
        std::string tail;
        while (tail.size() < 3) {
            const char c = above[rng() % above.size()];
            if (c != data.back() && tail.find(c) == std::string::npos) {
                tail.push_back(c);
            }
        }
        if ((~bzip2Crc(prefixCrc, tail) & 0x3ffu) == 0xc5u) {
            return data + tail;
        }
    }
}

std::uint64_t readBits(std::string_view data, std::uint64_t bit, int count) {
    std::uint64_t value = 0;
    for (int i = 0; i < count; ++i, ++bit) {
        value =
            (value << 1) | ((static_cast<unsigned char>(data[bit >> 3]) >> (7 - (bit & 7))) & 1u);
    }
    return value;
}

TEST(Bz2ParallelStream, AFalseMarkerInsideABlockIsDecodedAcross) {
    const std::string data = dataWithAFalseMarker();
    const std::string crafted = bz2Compress(data, 9);
    // The pattern really is there, 48 bits of block marker and 22 bits of checksum later.
    ASSERT_EQ(readBits(crafted, 32 + 48 + 22, 48), 0x314159265359u);
    const std::string before = bz2Compress(binaryLike(250000, 86), 1);
    const std::string after = bz2Compress(binaryLike(90000, 87), 9);
    const std::string expected = binaryLike(250000, 86) + data + binaryLike(90000, 87);
    const std::string several = before + crafted + after;
    std::string damaged = several;
    damaged[before.size() + crafted.size() / 2] =
        static_cast<char>(damaged[before.size() + crafted.size() / 2] ^ 0x04);
    for (const std::size_t piece : {std::size_t{0}, std::size_t{4095}, several.size()}) {
        SCOPED_TRACE(piece);
        EXPECT_TRUE(parallel(crafted, piece).output == data);
        const Outcome ours = parallel(several, piece);
        EXPECT_EQ(ours.error, std::nullopt);
        EXPECT_TRUE(ours.output == expected);
        EXPECT_EQ(parallel(damaged, piece).error, sequential(damaged).error);
    }
}

TEST(Bz2ParallelStream, OutputArrivesWhileTheDataStillArrives) {
    const std::string input = binaryLike(3000000, 84);
    const std::string compressed = bz2Compress(input, 1);
    std::size_t received = 0;
    Bz2ParallelStreamDecompressor decoder([&](std::string_view out) { received += out.size(); });
    decoder.feed(std::string_view(compressed).substr(0, compressed.size() / 2));
    decoder.feed("");
    // The caller waits for a thread only once a few blocks per thread are in flight.
    const std::size_t early = received;
    decoder.feed(std::string_view(compressed).substr(compressed.size() / 2));
    decoder.finish();
    EXPECT_GT(early, 0u);
    EXPECT_LT(early, input.size());
    EXPECT_EQ(received, input.size());
}

TEST(Bz2ParallelStream, SettlingShowsAFaultTheThreadsFound) {
    std::string damaged = bz2Compress(binaryLike(400000, 88), 1);
    damaged[damaged.size() / 3] = static_cast<char>(damaged[damaged.size() / 3] ^ 0x40);
    // Four blocks: fewer than the backlog that makes feed() wait for the threads, so the fault
    // may show in feed() when a thread was quick, and in settle() at the latest.
    EXPECT_THROW(
        {
            Bz2ParallelStreamDecompressor decoder([](std::string_view) {});
            decoder.feed(std::string_view(damaged).substr(0, damaged.size() - 100));
            decoder.settle();
        },
        Bz2Error);
}

// Every input the sequential decoder rejects, the parallel one rejects with the same text,
// however it is cut into pieces.
TEST(Bz2ParallelStream, RejectsWhatTheSequentialDecoderRejectsWithItsText) {
    const std::string input = binaryLike(1200000, 85);
    const std::string good = bz2Compress(input, 1);
    const std::uint64_t bits = good.size() * 8;
    const auto edited = [&](std::uint64_t bit, std::uint64_t value, int count) {
        std::string data = good;
        putBits(data, bit, value, count);
        return data;
    };
    std::string flipped = good;
    flipped[good.size() / 2] = static_cast<char>(flipped[good.size() / 2] ^ 0x20);
    std::string badCombined = good;
    badCombined[good.size() - 3] = static_cast<char>(badCombined[good.size() - 3] ^ 0x01);
    const std::string bomb = bz2Compress(std::string(5 * 1024 * 1024, '\0'));
    const struct {
        const char* name;
        std::string data;
        std::size_t limit;
    } cases[] = {
        {"empty", "", kBz2NoLimit},
        {"not bzip2", "PK\x03\x04 this is a zip file, not bzip2", kBz2NoLimit},
        {"header only", "BZh9", kBz2NoLimit},
        {"bad level digit", "BZh0" + good.substr(4), kBz2NoLimit},
        {"no block marker after the header", "BZh9" + std::string(20, 'x'), kBz2NoLimit},
        {"truncated last block", good.substr(0, good.size() - 200), kBz2NoLimit},
        {"truncated in the end marker", good.substr(0, good.size() - 7), kBz2NoLimit},
        {"cut after the first block's marker", good.substr(0, 12), kBz2NoLimit},
        {"flipped byte in a block", flipped, kBz2NoLimit},
        {"flipped bit in the first block's checksum", edited(32 + 48 + 5, 1, 1), kBz2NoLimit},
        {"wrong combined checksum", badCombined, kBz2NoLimit},
        {"fake block marker inside a block", edited(bits / 3 + 3, 0x314159265359, 48), kBz2NoLimit},
        {"fake end marker inside a block", edited(bits / 2 + 5, 0x177245385090, 48), kBz2NoLimit},
        {"fake block marker in the first checksum", edited(32 + 50, 0x314159265359, 48),
         kBz2NoLimit},
        {"trailing garbage", good + "garbage", kBz2NoLimit},
        {"trailing zeros", good + std::string(8, '\0'), kBz2NoLimit},
        {"two trailing bytes", good + "BZ", kBz2NoLimit},
        {"second stream without blocks", good + "BZh9" + std::string(10, '\0'), kBz2NoLimit},
        {"truncated second stream", good + good.substr(0, 100), kBz2NoLimit},
        {"output beyond the limit", good, input.size() - 1},
        {"a bomb beyond the limit", bomb, 1024 * 1024},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome expected = sequential(c.data, 0, c.limit);
        ASSERT_TRUE(expected.error.has_value());
        for (const std::size_t piece : {std::size_t{0}, std::size_t{4095}, c.data.size() + 1}) {
            SCOPED_TRACE(piece);
            EXPECT_EQ(parallel(c.data, piece, 2, c.limit).error, expected.error);
        }
    }
    // What fits the limit exactly still passes.
    EXPECT_TRUE(parallel(good, 0, 2, input.size()).output == input);
}

std::vector<bz2_detail::Marker> markersOf(std::string_view data) {
    std::vector<bz2_detail::Marker> markers;
    bz2_detail::MarkerScanner scanner;
    for (std::size_t i = 0; i < data.size(); ++i) {
        scanner.feed(static_cast<unsigned char>(data[i]), i,
                     [&](const bz2_detail::Marker& m) { markers.push_back(m); });
    }
    return markers;
}

std::string flipped(std::string data, std::uint64_t bit) {
    putBits(data, bit, ~readBits(data, bit, 1), 1);
    return data;
}

// At the output limit every decoder asks for one byte more: the limit's error if one comes,
// the fault libbz2 found before that byte if there is one, wherever the decoders' output steps
// end and however the data arrives. A block's checksum covers all of its output, so a corrupt
// block that passes the limit is refused by the limit.
TEST(Bz2ParallelStream, DecodersAgreeOnTheFaultAtTheOutputLimit) {
    const std::string first = binaryLike(100000, 90);
    const std::string second = binaryLike(90000, 91);
    const std::string large = binaryLike(700000, 92);
    const std::string joined =
        *bz2_detail::joinStreams({bz2Compress(first, 1), bz2Compress(second, 1)});
    const std::vector<bz2_detail::Marker> blocks = markersOf(joined);
    ASSERT_EQ(blocks.size(), 3u); // two blocks and the end
    constexpr std::size_t kLimit = 64 * 1024;
    const std::string corrupted = "bzip2 data is corrupted (block or checksum error)";
    const auto beyond = [](std::size_t limit) {
        return "bzip2 data expands beyond the allowed " + std::to_string(limit) + " bytes";
    };
    const struct {
        const char* name;
        std::string data;
        std::size_t limit;
        std::string expected;
    } cases[] = {
        {"the block passing the limit has a wrong checksum",
         flipped(bz2Compress(first, 1), 32 + 48 + 7), kLimit, beyond(kLimit)},
        {"the block passing the limit by more than an output step has a wrong checksum",
         flipped(bz2Compress(large, 9), 32 + 48 + 7), kLimit, beyond(kLimit)},
        {"the block ending at the limit has a wrong checksum",
         flipped(joined, blocks[0].bit + 48 + 7), first.size(), corrupted},
        {"a whole block ends at the limit, the next one has a wrong checksum",
         flipped(joined, blocks[1].bit + 48 + 7), first.size(), beyond(first.size())},
        {"the block passing the limit is whole, the next one corrupt",
         flipped(joined, blocks[1].bit + 48 + 7), kLimit, beyond(kLimit)},
        {"a whole block ends at the limit, the next one passes it", joined, first.size(),
         beyond(first.size())},
        {"a whole block passes the limit by more than an output step", bz2Compress(large, 9),
         kLimit, beyond(kLimit)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(test::libbz2Error(c.data, c.limit), c.expected);
        for (const std::size_t piece : {std::size_t{0}, std::size_t{4095}, c.data.size()}) {
            SCOPED_TRACE(piece);
            EXPECT_EQ(sequential(c.data, piece, c.limit).error, c.expected);
            EXPECT_EQ(parallel(c.data, piece, 2, c.limit).error, c.expected);
        }
    }
}

// Data that ends inside a corrupt block: the fault may show only in the last few bits, which
// the two-thread decoder must read as the sequential decoder does, not stop short of them.
TEST(Bz2ParallelStream, DataEndingInsideACorruptBlockIsCorruptedForBothDecoders) {
    // Found by fuzzing: the fault shows within the last byte.
    const std::string found(
        "\x42\x5a\x68\x39\x31\x41\x59\x26\x53\x59\xdd\xe8\xd0\xd6\x00\x00\x01\x95\x80\x40\x00\x00"
        "\x04\x3a\x2d\xd8\x00\x20\x00\x31\x00\x00\x0a\x32\x7a\x99\x3d\x4f\x28\x31\x51\x3a\x25\x23"
        "\x04\x2a\x6d\xaf\x98\xa0\xac\x93\x29\xac\xa7\xb9\x37\x5a\x80\x00\x01\x08\xc0\x20\x02\x1e"
        "\x06\xc2\x40\x10\x00\x18\x81\xa0\x68\x10\x01\x90\x6a\xb3\x28\xc4\x01\xdb\x9d\xe6\x28\x2b"
        "\x24\xca\x6b\x21\x86\x06\x58\x00\x00\x00\xf2\x30\x08\x00\x23\x49\xb2\xcf\x10",
        107);
    const std::string corrupted = "bzip2 data is corrupted (block or checksum error)";
    EXPECT_EQ(sequential(found).error, corrupted);
    for (const std::size_t piece : {std::size_t{0}, std::size_t{1}, found.size()}) {
        SCOPED_TRACE(piece);
        EXPECT_EQ(parallel(found, piece).error, corrupted);
    }

    // A second block with a wrong checksum, cut in the byte where it ends or a byte later,
    // behind first blocks of several lengths, so that it starts at every bit offset: the
    // sequential decoder reads all of it and finds the checksum wrong, or runs out first.
    int faults = 0;
    for (std::size_t size = 1000; size < 1000 + 24 * 7; size += 7) {
        const std::string joined = *bz2_detail::joinStreams(
            {bz2Compress(binaryLike(size, 94), 9), bz2Compress(binaryLike(700, 95), 9)});
        const std::vector<bz2_detail::Marker> markers = markersOf(joined);
        ASSERT_EQ(markers.size(), 3u);
        const std::string bad = flipped(joined, markers[1].bit + 48 + 7);
        const std::uint64_t blockEnd = markers[2].bit;
        for (std::uint64_t cut = blockEnd / 8; cut <= blockEnd / 8 + 1; ++cut) {
            SCOPED_TRACE("first block of " + std::to_string(size) + " bytes, cut at " +
                         std::to_string(cut));
            const std::string data = bad.substr(0, cut);
            const Outcome expected = sequential(data);
            ASSERT_TRUE(expected.error.has_value());
            faults += *expected.error == corrupted ? 1 : 0;
            EXPECT_EQ(parallel(data, 0).error, expected.error);
            EXPECT_EQ(parallel(data, data.size()).error, expected.error);
        }
    }
    // The sweep reaches faults in the last bits, not only data cut short.
    EXPECT_GT(faults, 8);
}

} // namespace
} // namespace lks

namespace lks {
namespace {

struct ChildRun {
    std::string output;
    long peakKib = 0; // the kernel's high-water mark of the child's resident memory (VmHWM)
};

ChildRun runLoneMarkerChild(std::uint64_t total, std::size_t piece) {
    const std::string totalText = std::to_string(total);
    const std::string pieceText = std::to_string(piece);
    char* argv[] = {const_cast<char*>(LKS_LONE_MARKER_CHILD), const_cast<char*>(totalText.c_str()),
                    const_cast<char*>(pieceText.c_str()), nullptr};
    int out[2];
    EXPECT_EQ(pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    pid_t pid = 0;
    EXPECT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    ChildRun run;
    char buffer[256];
    for (ssize_t got; (got = read(out[0], buffer, sizeof buffer)) > 0;) {
        run.output.append(buffer, static_cast<std::size_t>(got));
    }
    close(out[0]);
    int status = 0;
    rusage usage{};
    EXPECT_EQ(wait4(pid, &status, 0, &usage), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    run.peakKib = usage.ru_maxrss;
    return run;
}

// A mirror's answer of a stream header, one block marker and random bytes never ends its
// block. The decoder refuses it, with the sequential decoder's text, as soon as it holds more
// than the longest block there can be, instead of keeping every byte until the data ends;
// however large the pieces, it never holds more input than its bound.
TEST(Bz2ParallelStream, ALoneBlockMarkerIsRefusedBeforeItsInputPilesUp) {
    const std::size_t bound = Bz2ParallelStreamDecompressor::maxHeldInput(2);
    // Well above the bound, and above the size from which large copies are decoded on two
    // threads (16 MiB).
    constexpr std::uint64_t kTotal = std::uint64_t{128} << 20;
    ASSERT_GT(kTotal, 4 * bound);
    const Outcome expected = sequential(testing::loneMarkerBytes(0, 4 << 20));
    ASSERT_TRUE(expected.error.has_value());
    for (const std::size_t piece :
         {std::size_t{4096}, std::size_t{64} << 10, std::size_t{8} << 20, std::size_t{32} << 20}) {
        SCOPED_TRACE(piece);
        Bz2ParallelStreamDecompressor decoder([](std::string_view) {}, kBz2NoLimit, 2);
        std::uint64_t fed = 0;
        std::optional<std::string> fault;
        while (fed < kTotal && !fault) {
            try {
                decoder.feed(testing::loneMarkerBytes(fed, piece));
            } catch (const Bz2Error& e) {
                fault = e.what();
            }
            fed += piece;
            ASSERT_LE(decoder.heldInput(), bound);
        }
        EXPECT_EQ(fault, expected.error);
        // Within the longest block and one slice of input after the marker, whatever the
        // pieces; a piece larger than that is refused in the feed that brings it.
        EXPECT_LE(fed, std::max<std::uint64_t>(piece, std::uint64_t{4} << 20));
    }

    // Measured from outside: the peak memory of a process that feeds 128 MiB of such data in
    // the pieces a large copy is decoded in, against one that feeds nothing.
    const ChildRun idle = runLoneMarkerChild(0, 1);
    const ChildRun hostile = runLoneMarkerChild(kTotal, std::size_t{8} << 20);
    EXPECT_EQ(hostile.output.rfind("fault after ", 0), 0u) << hostile.output;
    EXPECT_LT(hostile.peakKib - idle.peakKib, 48 * 1024)
        << "peak " << hostile.peakKib << " KiB, idle " << idle.peakKib << " KiB; "
        << hostile.output;
}

} // namespace
} // namespace lks
