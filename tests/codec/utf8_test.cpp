// UTF-8 as the news page, the saved account names and the JSON reader need it: well-formed
// from end to end, every malformed form refused, code points read and written back alike.

#include "codec/utf8.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <iconv.h>

namespace lks {
namespace {

TEST(Utf8, IsCheckedStrictly) {
    const std::vector<std::pair<std::string, bool>> table = {
        {"plain ascii", true},       {"Larkspire \xE2\x80\x94 news \xF0\x9F\x90\xA6", true},
        {"\xC3\x28", false},         // broken continuation
        {"\xE2\x80", false},         // cut short
        {"\xC0\xAF", false},         // overlong
        {"\xED\xA0\x80", false},     // surrogate
        {"\xF4\x90\x80\x80", false}, // past U+10FFFF
        {"caf\xE9 latin-1", false},
    };
    for (const auto& [bytes, valid] : table) {
        EXPECT_EQ(isValidUtf8(bytes), valid) << bytes;
    }
}

// Known encodings at every boundary of the four sequence lengths, as the Unicode standard
// gives them.
TEST(Utf8, CodePointsAreWrittenAndReadAsTheStandardGivesThem) {
    const std::vector<std::pair<std::uint32_t, std::string>> table = {
        {0x0, std::string(1, '\0')},
        {0x41, "A"},
        {0x7F, "\x7F"},
        {0x80, "\xC2\x80"},
        {0xE9, "\xC3\xA9"},
        {0x7FF, "\xDF\xBF"},
        {0x800, "\xE0\xA0\x80"},
        {0x20AC, "\xE2\x82\xAC"},
        {0xD7FF, "\xED\x9F\xBF"},
        {0xE000, "\xEE\x80\x80"},
        {0xFFFD, "\xEF\xBF\xBD"},
        {0xFFFF, "\xEF\xBF\xBF"},
        {0x10000, "\xF0\x90\x80\x80"},
        {0x1F426, "\xF0\x9F\x90\xA6"},
        {0x10FFFF, "\xF4\x8F\xBF\xBF"},
    };
    for (const auto& [cp, bytes] : table) {
        std::string written;
        appendUtf8(written, cp);
        EXPECT_EQ(written, bytes) << std::hex << cp;
        std::size_t at = 0;
        EXPECT_EQ(decodeUtf8(bytes, at), cp) << std::hex << cp;
        EXPECT_EQ(at, bytes.size()) << std::hex << cp;
    }
    std::size_t at = 1;
    EXPECT_EQ(decodeUtf8("a\xC3", at), std::nullopt);
    EXPECT_EQ(at, 1u);
}

// Every Unicode scalar value against the C library's converter, which shares no code with ours.
TEST(Utf8, EveryScalarValueMatchesTheSystemConverter) {
    std::vector<std::uint32_t> scalars;
    for (std::uint32_t cp = 0; cp <= 0x10FFFF; ++cp) {
        if (cp < 0xD800 || cp > 0xDFFF) {
            scalars.push_back(cp);
        }
    }
    std::string utf32;
    for (const std::uint32_t cp : scalars) {
        for (int shift = 0; shift < 32; shift += 8) {
            utf32 += static_cast<char>((cp >> shift) & 0xFF);
        }
    }
    const iconv_t converter = iconv_open("UTF-8", "UTF-32LE");
    ASSERT_NE(converter, reinterpret_cast<iconv_t>(-1));
    std::string reference(utf32.size(), '\0');
    char* in = utf32.data();
    std::size_t inLeft = utf32.size();
    char* out = reference.data();
    std::size_t outLeft = reference.size();
    const std::size_t converted = iconv(converter, &in, &inLeft, &out, &outLeft);
    iconv_close(converter);
    ASSERT_NE(converted, static_cast<std::size_t>(-1));
    ASSERT_EQ(inLeft, 0u);
    reference.resize(reference.size() - outLeft);

    std::string ours;
    for (const std::uint32_t cp : scalars) {
        appendUtf8(ours, cp);
    }
    ASSERT_EQ(ours.size(), reference.size());
    EXPECT_TRUE(ours == reference) << "the encodings differ";
    EXPECT_TRUE(isValidUtf8(reference));
    std::size_t at = 0;
    std::size_t mismatches = 0;
    for (const std::uint32_t cp : scalars) {
        mismatches += decodeUtf8(reference, at) != cp;
    }
    EXPECT_EQ(mismatches, 0u);
    EXPECT_EQ(at, reference.size());
}

} // namespace
} // namespace lks
