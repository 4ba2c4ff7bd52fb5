/*
 * Checks xzCompress against the xz command at preset -0e, byte for byte, and round-trips every
 * result through decompressLzma. A parameterized suite checks how decompressLzma handles
 * concatenated xz and LZMA-alone streams, garbage after or before a stream, and empty or truncated
 * input. Expected failures must raise XzError, optionally with an exact message. A final test
 * checks that a caller-given output limit turns an oversized result into an XzError.
 */
#include "codec/xz.h"

#include <random>

#include <gtest/gtest.h>

#include "support/files.h"

namespace lks {
namespace {

using testing::runTool;

std::string sampleText(std::size_t size) {
    // Words from a small vocabulary: compressible like real text, yet not trivially so.
    static const char* words[] = {"player", "cookie", "larkspire", "null", "{",      "}",
                                  ", ",     "\"",     "\\u00e9",   "42",   "mirror", "patch"};
    // The fixed seed gives the same text on every run, so the comparison with the tool's output is
    // repeatable.
    std::mt19937 random(1234);
    std::string text;
    while (text.size() < size) {
        text += words[random() % std::size(words)];
    }
    // Whole words can overshoot the target, so the text is cut to the exact size.
    text.resize(size);
    return text;
}

TEST(Xz, CompressesByteForByteLikeTheXzTool) {
    // The last one is larger than the 256 KiB dictionary of preset 0.
    for (const std::string& input :
         {std::string(), std::string("[3, 1, {\"player1\": null, \"player2\": null}]"),
          std::string(1000, '\0'), sampleText(300 * 1024)}) {
        const std::string ours = xzCompress(input);
        // Preset 0 with the extreme flag; our output must match the tool's bytes exactly, not just
        // decode the same.
        EXPECT_EQ(ours, runTool("xz -0e -c", input)) << input.size() << " bytes";
        EXPECT_EQ(decompressLzma(ours), input);
    }
}

struct DecodeCase {
    const char* title;
    std::string (*bytes)();
    std::string expected; // empty together with an error text: the data is unreadable
    // Null means decoding must succeed. An empty string accepts any XzError; any other text must
    // equal what().
    const char* error;
};

// Splitting one text in two lets the multi-stream cases check that their outputs are joined in
// order.
const std::string kFirst = "[3, 0, {\"alpha\": ";
const std::string kSecond = "null}]";

std::string xzOf(const std::string& text) {
    return runTool("xz -0e -c", text);
}
std::string lzmaAloneOf(const std::string& text) {
    return runTool("xz --format=lzma -c", text);
}
const char* const kCutShort = "Compressed data ended before the end-of-stream marker was reached";

class Decompress : public ::testing::TestWithParam<DecodeCase> {};

// The bytes are built when the test runs, so the xz tool runs then and not when the suite is
// registered.
TEST_P(Decompress, FollowsTheStreamAfterStreamRules) {
    const DecodeCase& c = GetParam();
    const std::string bytes = c.bytes();
    if (c.error) {
        try {
            decompressLzma(bytes);
            ADD_FAILURE() << c.title << ": no failure";
        } catch (const XzError& error) {
            // An empty expected text checks only the exception type.
            if (*c.error) {
                EXPECT_STREQ(error.what(), c.error) << c.title;
            }
        }
    } else {
        EXPECT_EQ(decompressLzma(bytes), c.expected) << c.title;
    }
}

// Garbage after a complete stream is ignored, so "stream then garbage" yields kFirst. Garbage at
// the start must fail, because no stream comes first.
INSTANTIATE_TEST_SUITE_P(
    Streams, Decompress,
    ::testing::Values(
        DecodeCase{"one xz stream", [] { return xzOf(kFirst + kSecond); }, kFirst + kSecond,
                   nullptr},
        DecodeCase{"LZMA-alone", [] { return lzmaAloneOf(kFirst + kSecond); }, kFirst + kSecond,
                   nullptr},
        DecodeCase{"two xz streams", [] { return xzOf(kFirst) + xzOf(kSecond); }, kFirst + kSecond,
                   nullptr},
        DecodeCase{"xz then LZMA-alone", [] { return xzOf(kFirst) + lzmaAloneOf(kSecond); },
                   kFirst + kSecond, nullptr},
        DecodeCase{"stream then garbage",
                   [] { return xzOf(kFirst) + std::string("garbage after the stream"); }, kFirst,
                   nullptr},
        DecodeCase{"two streams then garbage",
                   [] { return xzOf(kFirst) + xzOf(kSecond) + std::string("\xff\x01\x02"); },
                   kFirst + kSecond, nullptr},
        DecodeCase{"garbage then stream",
                   [] { return std::string("garbage") + xzOf(kFirst + kSecond); }, "", ""},
        DecodeCase{"empty", [] { return std::string(); }, "", kCutShort},
        DecodeCase{"cut short",
                   [] {
                       const std::string whole = xzOf(kFirst + kSecond);
                       // Dropping the last 10 bytes cuts the stream before its end.
                       return whole.substr(0, whole.size() - 10);
                   },
                   "", kCutShort},
        DecodeCase{"stream then a cut-short stream",
                   [] {
                       const std::string second = xzOf(kSecond);
                       // The first stream is whole and the second is cut in half; decoding must
                       // fail rather than return kFirst.
                       return xzOf(kFirst) + second.substr(0, second.size() / 2);
                   },
                   "", kCutShort},
        DecodeCase{"LZMA-alone cut short",
                   [] {
                       const std::string whole = lzmaAloneOf(kFirst + kSecond);
                       return whole.substr(0, whole.size() - 3);
                   },
                   "", kCutShort}),
    [](const auto& testInfo) {
        // Test names may hold only letters, digits and underscores, so "one xz stream" becomes
        // "one_xz_stream".
        std::string name;
        for (const char* p = testInfo.param.title; *p; ++p) {
            name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
        }
        return name;
    });

TEST(Xz, OutputIsBounded) {
    // 4 MiB of one repeated byte compresses to under 4 KiB.
    const std::string bomb = xzCompress(std::string(4 << 20, 'a'));
    EXPECT_LT(bomb.size(), 4096u);
    // A 1 MiB limit on 4 MiB of output must throw, while a limit equal to the output size
    // succeeds.
    EXPECT_THROW(decompressLzma(bomb, 1 << 20), XzError);
    EXPECT_EQ(decompressLzma(bomb, 4 << 20).size(), 4u << 20);
}

} // namespace
} // namespace lks
