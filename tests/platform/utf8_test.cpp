// UTF-8 as the news page, the saved account names and the JSON reader need it: well-formed
// from end to end, every malformed form refused, code points read and written back alike.

#include "platform/utf8.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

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

TEST(Utf8, EveryCodePointReadsBackAsWritten) {
    for (const std::uint32_t cp : {0x0u, 0x41u, 0x7Fu, 0x80u, 0x7FFu, 0x800u, 0xD7FFu, 0xE000u,
                                   0xFFFFu, 0x10000u, 0x10FFFFu}) {
        std::string text;
        appendUtf8(text, cp);
        std::size_t at = 0;
        EXPECT_EQ(decodeUtf8(text, at), cp) << cp;
        EXPECT_EQ(at, text.size()) << cp;
    }
    std::size_t at = 1;
    EXPECT_EQ(decodeUtf8("a\xC3", at), std::nullopt);
    EXPECT_EQ(at, 1u);
}

} // namespace
} // namespace lks
