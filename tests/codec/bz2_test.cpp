/*
 * Tests the bzip2 codec against the bzip2 and pbzip2 command-line tools, run through runTool on
 * files in a temporary directory. Level-9 output, whole or fed to the stream compressor in pieces,
 * must match the bytes of bzip2 -9. The tests cover decoding pbzip2's many streams, rejecting bad
 * data with a specific text, and joining blocks compressed separately into one stream the tool
 * accepts. They also check that corruption in a later block is found, that the reader returns
 * exact byte counts, and that the output limit stops expanding data.
 */
#include "codec/bz2.h"

#include <gtest/gtest.h>

#include "codec/bz2_parallel.h"
#include "peer_tools.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace lks {
namespace {

using test::binaryLike;
using test::runTool;
using testing::readFile;
using testing::TemporaryDirectory;
using testing::writeFile;

// Compresses with the bzip2 tool itself.
std::string toolCompress(const std::string& data, const std::vector<std::string>& tool) {
    // The tool gets -k and the file path as its last argument, so it leaves data in place and
    // writes data.bz2 beside it. A non-zero exit status is recorded as a failure, but the result
    // file is still read.
    TemporaryDirectory dir;
    writeFile(dir / "data", data);
    std::vector<std::string> args = tool;
    args.push_back((dir / "data").string());
    EXPECT_EQ(runTool(args), 0);
    return readFile(dir / "data.bz2");
}

TEST(Bz2, LevelNineMatchesTheBzip2ToolWholeOrStreamed) {
    // The inputs are empty, one byte, a long run, 1.5 MB that spans more than one 900 kB block,
    // and mixed bytes followed by a long run of zeros.
    const std::vector<std::string> inputs = {"", "a", std::string(100000, 'x'),
                                             binaryLike(1500000, 7),
                                             binaryLike(70000, 8) + std::string(300000, '\0')};
    for (const auto& input : inputs) {
        SCOPED_TRACE(input.size());
        const std::string ours = bz2Compress(input, 9);
        EXPECT_EQ(ours, toolCompress(input, {"bzip2", "-9", "-k"}));
        EXPECT_EQ(bz2Decompress(ours), input);
        EXPECT_EQ(bz2Decompress(ours, input.size()), input);

        // Fed in pieces of growing, uneven sizes, the stream holds the same bytes.
        std::string streamed;
        Bz2StreamCompressor compressor([&](std::string_view piece) { streamed.append(piece); });
        // Piece sizes grow as 1, 4, 13, 40, 121 and so on, starting at offsets 0, 1, 5, 18, 58.
        // substr clamps the last piece to whatever input is left.
        for (std::size_t at = 0, size = 1; at < input.size(); at += size, size = size * 3 + 1) {
            compressor.feed(std::string_view(input).substr(at, size));
        }
        compressor.finish();
        EXPECT_EQ(streamed, ours);
    }
}

TEST(Bz2, DecompressesTheManyStreamsOfPbzip2) {
    const std::string input = binaryLike(3 * 1024 * 1024 + 123, 11);
    const std::string compressed = toolCompress(input, {"pbzip2", "-b1", "-p2", "-k"});
    // pbzip2 starts a new stream for every 100 kB block.
    ASSERT_GT(compressed.size(), 0u);
    // The search starts at offset 4, past the first stream's header, so a match means a second
    // stream begins later in the file.
    EXPECT_NE(compressed.find("BZh9", 4), std::string::npos);
    EXPECT_EQ(bz2Decompress(compressed), input);

    // Fed in awkward pieces, the streaming decoder sees stream boundaries mid-piece.
    std::string streamed;
    Bz2StreamDecompressor decoder([&](std::string_view piece) { streamed.append(piece); });
    // A prime piece size makes stream boundaries fall at uneven places within pieces. substr
    // shortens the final piece.
    for (std::size_t at = 0; at < compressed.size(); at += 4093) {
        decoder.feed(std::string_view(compressed).substr(at, 4093));
    }
    decoder.finish();
    EXPECT_EQ(streamed, input);
    EXPECT_EQ(decoder.outputSize(), input.size());
}

TEST(Bz2, RejectsDataThatIsNotWholeStreams) {
    const std::string good = bz2Compress(binaryLike(200000, 3));
    std::string flipped = good;
    // This flips one bit of the middle byte. byte size-3 sits near the end, where the stream's
    // combined checksum is stored.
    flipped[good.size() / 2] = static_cast<char>(flipped[good.size() / 2] ^ 0x20);
    std::string badCrc = good;
    badCrc[good.size() - 3] = static_cast<char>(badCrc[good.size() - 3] ^ 0x01);
    const struct {
        const char* name;
        std::string data;
        const char* text;
    } cases[] = {
        {"empty", "", "empty"},
        {"not bzip2", "PK\x03\x04 this is a zip file, not bzip2", "not bzip2"},
        {"header only", "BZh9", "truncated"},
        {"truncated", good.substr(0, good.size() - 10), "truncated"},
        {"flipped byte", flipped, "corrupted"},
        {"stream checksum", badCrc, "corrupted"},
        {"trailing garbage", good + "garbage", "after the end"},
        {"trailing zeros", good + std::string(8, '\0'), "after the end"},
        {"truncated second stream", good + good.substr(0, 100), "truncated"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            bz2Decompress(c.data);
            ADD_FAILURE() << "accepted";
        } catch (const Bz2Error& e) {
            EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
        }
        std::string sink;
        // The stream decoder gets all the data in one feed and must also throw, but its text is
        // not checked.
        EXPECT_THROW(
            {
                Bz2StreamDecompressor decoder([&](std::string_view p) { sink.append(p); });
                decoder.feed(c.data);
                decoder.finish();
            },
            Bz2Error);
    }
}

TEST(Bz2, BlocksCompressedApartJoinIntoOneStream) {
    const std::string mixed = binaryLike(2000000, 51);
    const std::string runs = std::string(300000, '\0') + binaryLike(50000, 52) +
                             std::string(300000, '\x7f') + std::string(100, 'x');
    const std::vector<std::string_view> inputs = {mixed, runs, "", "tiny"};
    // compressInBlocks must return one stream per input, in the same order.
    const auto streams = bz2_detail::compressInBlocks(inputs, 9, 3);
    ASSERT_EQ(streams.size(), inputs.size());
    TemporaryDirectory dir;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(bz2Decompress(streams[i]), inputs[i]);
        // One stream, readable by the bzip2 tool, and about as small as its own output.
        writeFile(dir / "joined.bz2", streams[i]);
        // -f lets each round overwrite the joined file left by the round before.
        ASSERT_EQ(runTool({"bzip2", "-d", "-f", (dir / "joined.bz2").string()}), 0);
        EXPECT_EQ(readFile(dir / "joined"), inputs[i]);
        // The joined stream may be at most 1% plus 64 bytes larger than compressing the whole
        // input in one pass.
        EXPECT_LE(streams[i].size(), bz2Compress(inputs[i]).size() * 101 / 100 + 64);
    }
}

TEST(Bz2, CorruptionInALaterBlockIsFoundWhenDecodingInParallel) {
    const std::string input = binaryLike(2000000, 61);
    std::string damaged = bz2Compress(input);
    damaged[damaged.size() * 3 / 4] = static_cast<char>(damaged[damaged.size() * 3 / 4] ^ 0x10);
    EXPECT_THROW(bz2Decompress(damaged), Bz2Error);
    // The damaged data with its last 200 bytes cut off must fail as well.
    EXPECT_THROW(bz2Decompress(damaged.substr(0, damaged.size() - 200)), Bz2Error);
}

TEST(Bz2, ReaderFillsExactlyWhatIsAsked) {
    const std::string input = binaryLike(300000, 71);
    const std::string compressed = bz2Compress(input) + bz2Compress("second stream");
    Bz2Reader reader(compressed);
    std::string out(input.size() + 13, '\0');
    // The second read crosses from the first stream into the second; the extra 13 bytes are the
    // length of "second stream".
    reader.read(out.data(), 1000);
    reader.read(out.data() + 1000, out.size() - 1000);
    reader.finish();
    EXPECT_EQ(out, input + "second stream");

    const std::string abc = bz2Compress("abc");
    const std::string abcd = bz2Compress("abcd");
    Bz2Reader shortReader(abc);
    char buffer[4];
    // Asking for more bytes than the data decodes to fails during read().
    EXPECT_THROW(shortReader.read(buffer, 4), Bz2Error);
    Bz2Reader longReader(abcd);
    longReader.read(buffer, 3);
    // A decodable byte left unread makes finish() fail.
    EXPECT_THROW(longReader.finish(), Bz2Error);
}

TEST(Bz2, OutputLimitStopsExpandingData) {
    // 20 MiB of zeros compresses to under 100 bytes. A 1 MiB limit must refuse it, and a limit of
    // exactly 20 MiB must accept it, so reaching the limit exactly is allowed.
    const std::string bomb = bz2Compress(std::string(20 * 1024 * 1024, '\0'));
    ASSERT_LT(bomb.size(), 100u);
    EXPECT_THROW(bz2Decompress(bomb, 0, 1024 * 1024), Bz2Error);
    EXPECT_EQ(bz2Decompress(bomb, 0, 20 * 1024 * 1024).size(), 20u * 1024 * 1024);
    Bz2StreamDecompressor decoder([](std::string_view) {}, 1024 * 1024);
    // The stream decoder must stop inside feed() once the limit is passed, without waiting for
    // finish().
    EXPECT_THROW(decoder.feed(bomb), Bz2Error);
}

} // namespace
} // namespace lks
