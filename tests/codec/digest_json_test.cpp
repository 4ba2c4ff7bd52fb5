/*
 * Tests the SHA-1 helpers and the JSON reader. SHA-1 is checked three ways: the one-shot sha1Hex,
 * incremental Sha1 updates and sha1FileHex on a file must all give the same digest. parseJson is
 * held to what nlohmann's Json::parse does: the same values, the same dump text, member order and
 * the exact error messages. The tests also feed it UTF-8, UTF-16 and UTF-32 input, check that bad
 * text comes back as JsonError or as a failed tryParseJson Result, refuse raw NUL bytes and cap
 * nesting at kMaxJsonDepth. The helpers utf16, utf32, nested and nestedObjects build the encoded
 * and deeply nested inputs.
 */
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "codec/digest.h"
#include "codec/json.h"

namespace lks {
namespace {

TEST(Sha1, OneShotIncrementalAndFileAgree) {
    // The empty string and "abc" are the standard SHA-1 test vectors, so these digests are fixed.
    EXPECT_EQ(sha1Hex(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    EXPECT_EQ(sha1Hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
    // Splitting "abc" into "a" and "bc" checks that update carries state across calls.
    Sha1 incremental;
    incremental.update("a");
    incremental.update("bc");
    EXPECT_EQ(incremental.hexDigest(), "a9993e364706816aba3e25717850c26c9cd0d89d");

    const auto path = std::filesystem::temp_directory_path() / "lks_sha1_test.bin";
    // 3 MiB plus 17 bytes leaves a short final piece for any read size that divides 1 MiB, so the
    // file reader's tail handling is exercised.
    std::string big(3 * 1024 * 1024 + 17, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) {
        // Index 0 gives a NUL byte and the bytes vary after that, so the binary write and the hash
        // must pass every byte through unchanged.
        big[i] = static_cast<char>(i * 131 % 251);
    }
    // The temporary ofstream is flushed and closed at the end of this statement, before
    // sha1FileHex opens the file.
    std::ofstream(path, std::ios::binary)
        .write(big.data(), static_cast<std::streamsize>(big.size()));
    EXPECT_EQ(sha1FileHex(path), sha1Hex(big));
    std::filesystem::remove(path);
    // Once the file is removed, hashing it must throw std::system_error instead of returning a
    // digest.
    EXPECT_THROW(sha1FileHex(path), std::system_error);
}

TEST(Json, KeepsMemberOrder) {
    // The keys are out of alphabetical order, so a reader that sorted them would fail the check
    // below.
    const Json value = parseJson(R"({"zeta": 1, "alpha": 2, "mid": 3})");
    std::string order;
    for (const auto& [key, member] : value.items()) {
        order += key;
    }
    EXPECT_EQ(order, "zetaalphamid");
}

// Each code unit is written as two bytes, for example 0x00E4 becomes 00 E4 big-endian or E4 00
// little-endian. Characters outside the BMP are already two surrogate units in the u16string.
std::string utf16(std::u16string_view text, bool bigEndian, bool bom) {
    std::string out;
    auto put = [&](char16_t unit) {
        const char hi = static_cast<char>(unit >> 8), lo = static_cast<char>(unit & 0xFF);
        out += bigEndian ? std::string{hi, lo} : std::string{lo, hi};
    };
    if (bom) {
        put(0xFEFF);
    }
    for (char16_t unit : text) {
        put(unit);
    }
    return out;
}

// Each code point is written as four bytes, high byte first, and reversed for little-endian:
// U+1F426 becomes 00 01 F4 26, or 26 F4 01 00.
std::string utf32(std::u32string_view text, bool bigEndian) {
    std::string out;
    for (char32_t cp : text) {
        char bytes[4] = {static_cast<char>(cp >> 24), static_cast<char>(cp >> 16),
                         static_cast<char>(cp >> 8), static_cast<char>(cp)};
        if (!bigEndian) {
            std::swap(bytes[0], bytes[3]);
            std::swap(bytes[1], bytes[2]);
        }
        out.append(bytes, 4);
    }
    return out;
}

TEST(Json, ReadsWhatTheLibrarysOwnParserReads) {
    // A large object, past the size where members are found through an index, with repeated
    // names: a repeated member keeps its first place and takes its last value.
    std::string large = "{";
    for (int i = 0; i < 100; ++i) {
        large += "\"file " + std::to_string(i) + "\": {\"hash\": \"" + std::to_string(i) + "\"},";
    }
    // This closes the object by repeating "file 7", "file 99" and "file 0" with new values and
    // adding a nested object with two "a" members. Both readers must agree on where each member
    // sits and which value it keeps.
    large += R"("file 7": [1, 2], "file 99": null, "file 0": {"patches": {"a": 1, "a": 2}}})";
    // The documents cover the largest 64-bit unsigned number, negative zero, 1e300, escapes, empty
    // containers and bare scalars at the top level.
    const std::vector<std::string> documents = {
        large,
        R"({"b": 1, "a": {"c": [1, -2, 3.5, 18446744073709551615, {"d": null}]}, "b": true})",
        R"([[], {}, [{}], "\u00e9\n", false, -0, 1e300])",
        R"("just a string")",
        "7",
    };
    for (const std::string& document : documents) {
        const Json ours = parseJson(document);
        const Json library = Json::parse(document);
        // Comparing the dumped text as well as the values also checks member order and number
        // formatting.
        EXPECT_EQ(ours, library) << document;
        EXPECT_EQ(ours.dump(), library.dump()) << document;
    }
    // Each bad text first goes to the library to capture its message; if the library accepts it,
    // the case itself is a failure.
    for (const std::string bad : {R"({"a": 1,})", R"({"a" 1})", "[1, 2", R"({"a": [}])"}) {
        std::string expected;
        try {
            const Json value = Json::parse(bad);
            ADD_FAILURE() << bad << " read as " << value.dump();
        } catch (const nlohmann::json::exception& error) {
            expected = error.what();
        }
        // Our reader must throw JsonError with exactly the library's message. The rethrow lets
        // EXPECT_THROW see the exception type.
        EXPECT_THROW(
            {
                try {
                    const Json value = parseJson(bad);
                } catch (const JsonError& error) {
                    EXPECT_EQ(error.what(), expected);
                    throw;
                }
            },
            JsonError)
            << bad;
    }
}

TEST(Json, AcceptsEveryEncodingTheStandardNames) {
    const std::string expected = "pl\xC3\xA4yer\xF0\x9F\x90\xA6";
    // The character past U+FFFF makes every UTF-16 input carry a surrogate pair.
    const std::vector<std::pair<const char*, std::string>> inputs = {
        {"utf-8", "[\"" + expected + "\"]"},
        {"utf-8 bom", "\xEF\xBB\xBF[\"" + expected + "\"]"},
        {"utf-16be", utf16(u"[\"pl\u00e4yer\U0001F426\"]", true, false)},
        {"utf-16le", utf16(u"[\"pl\u00e4yer\U0001F426\"]", false, false)},
        {"utf-16le bom", utf16(u"[\"pl\u00e4yer\U0001F426\"]", false, true)},
        {"utf-32be", utf32(U"[\"pl\u00e4yer\U0001F426\"]", true)},
        {"utf-32le", utf32(U"[\"pl\u00e4yer\U0001F426\"]", false)},
    };
    for (const auto& [name, bytes] : inputs) {
        EXPECT_EQ(parseJson(bytes).at(0).get<std::string>(), expected) << name;
    }
}

TEST(Json, RejectsBadTextWithAJsonError) {
    // The cases are trailing text, empty input, a broken UTF-8 continuation inside a string, a
    // cut-off object, a lone high surrogate in UTF-16BE, and a NUL before an array.
    for (const std::string& bad :
         {std::string("{\"a\": 1} trailing"), std::string(""), std::string("[\"\xC3\x28\"]"),
          std::string("{\"a\":"), utf16(u"[\"\xD800\"]", true, false), std::string("\x00[", 2)}) {
        EXPECT_THROW(parseJson(bad), JsonError) << bad;
        // Where not being JSON is ordinary, the same text comes back as a value.
        const Result<Json> tried = tryParseJson(bad);
        ASSERT_FALSE(tried) << bad;
        EXPECT_FALSE(tried.error().empty()) << bad;
    }
    // The success path is checked too, with little-endian UTF-16 that starts with a BOM.
    const Result<Json> good = tryParseJson(utf16(u"{\"a\": [1]}", false, true));
    ASSERT_TRUE(good);
    EXPECT_EQ(good->at("a").at(0), 1);
}

TEST(Json, RefusesANulByteWhereverItStands) {
    using namespace std::string_literals;
    // The s suffix keeps embedded NULs in the string's length; without it each literal would end
    // at its first NUL.
    for (const std::string& bad : {"{\"a\":1}\0{\"b\":2}"s, "{\"a\":1}\0"s, "[\"a\0b\"]"s, "\0"s,
                                   utf16(std::u16string_view(u"{\"a\":1}\0", 8), false, false)}) {
        const Result<Json> tried = tryParseJson(bad);
        EXPECT_FALSE(tried) << "read as " << (tried ? tried->dump() : "");
    }
    // An escaped NUL is an ordinary character of a string.
    EXPECT_EQ(parseJson(R"(["a\u0000b"])").at(0).get<std::string>(), "a\0b"s);
}

// nested(2, '[', ']', "1") gives "[[1]]".
std::string nested(std::size_t depth, char open, char close, const std::string& inner) {
    return std::string(depth, open) + inner + std::string(depth, close);
}

// A depth of 2 gives {"patches":{"patches":1}}.
std::string nestedObjects(std::size_t depth) {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) {
        text += R"({"patches":)";
    }
    return text + "1" + std::string(depth, '}');
}

TEST(Json, RefusesNestingDeeperThanTheBound) {
    // At the bound both kinds of container read and copy; one level more is refused with a
    // clear text, as are the hundred thousand levels (200 KB) that would overflow a stack.
    const Json deepest = parseJson(nested(kMaxJsonDepth, '[', ']', "1"));
    const Json copy = deepest;
    EXPECT_EQ(copy, deepest);
    // kMaxJsonDepth - 1 arrays plus one inner object also reaches the bound, so an object counts
    // as a level just as an array does.
    EXPECT_NO_THROW(parseJson(nested(kMaxJsonDepth - 1, '[', ']', R"({"a": 1})")));
    EXPECT_NO_THROW(parseJson(nestedObjects(kMaxJsonDepth)));
    // The expected message names 512 levels, so these checks tie kMaxJsonDepth to 512.
    for (const std::string& bad :
         {nested(kMaxJsonDepth + 1, '[', ']', ""), nested(kMaxJsonDepth, '[', ']', R"({"a": 1})"),
          nestedObjects(kMaxJsonDepth + 1), nested(100000, '[', ']', ""), nestedObjects(100000)}) {
        try {
            parseJson(bad);
            ADD_FAILURE() << "a document of " << bad.size() << " bytes read";
        } catch (const JsonError& error) {
            EXPECT_EQ(std::string(error.what()), "JSON text is nested deeper than 512 levels");
        }
    }
}

} // namespace
} // namespace lks
