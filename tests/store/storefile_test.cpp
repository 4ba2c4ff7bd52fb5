/*
 * Checks the saved-logins codec and its file I/O: the rot13 used for cookies, the exact text
 * `encodeSavedLogins` writes, which layouts `decodeSavedLogins` accepts, and
 * `writeStoreFile`/`readStoreFile` on disk. Encode and Decode are parameterised over tables of
 * cases. Decode cases capture console output, so an upgrade shows up as an expected line and a
 * rejected input must print nothing. The StoreFile tests each work in their own temporary
 * directory and compare against the `xz` command-line tool run through `runTool`.
 */
#include "store/storefile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "codec/xz.h"
#include "platform/console.h"
#include "storetestsupport.h"

namespace lks {
namespace {

using testing::readFile;
using testing::runTool;
using testing::TemporaryDirectory;
using testing::writeFile;
using Pairs = SavedLogins::Pairs;

// Only ASCII letters move by 13. Digits, punctuation and the UTF-8 bytes of é pass through
// unchanged, and "abc" becomes "nop" and then "abc" again.
TEST(Rot13, EncodesAsciiLettersOnlyAndIsItsOwnInverse) {
    EXPECT_EQ(rot13("abc"), "nop");
    EXPECT_EQ(rot13("nop"), "abc");
    EXPECT_EQ(rot13("Hello, World! 123 zZ \xc3\xa9"), "Uryyb, Jbeyq! 123 mM \xc3\xa9");
}

// `title` labels a failing case; `text` is the exact output expected, byte for byte.
struct EncodeCase {
    const char* title;
    SavedLogins logins;
    std::string text;
};

class Encode : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(Encode, WritesTheExactTextForm) {
    EXPECT_EQ(encodeSavedLogins(GetParam().logins), GetParam().text) << GetParam().title;
}

INSTANTIATE_TEST_SUITE_P(
    TextForm, Encode,
    ::testing::Values(
        EncodeCase{"empty store", SavedLogins(), "[3, -1, {}]"},
        EncodeCase{"two names without cookies",
                   SavedLogins(3, 1, Pairs{{"player1", std::nullopt}, {"player2", std::nullopt}}),
                   R"([3, 1, {"player1": null, "player2": null}])"},
        EncodeCase{"cookie in rot13, version kept",
                   SavedLogins(4, 0, Pairs{{"player1", "abc/XYZ+09"}}),
                   R"([4, 0, {"player1": "nop/KLM+09"}])"},
        EncodeCase{"escapes",
                   SavedLogins(3, -1, Pairs{{"q\"b\\s/\b\f\n\r\t\x01\x1f\x7f", std::nullopt}}),
                   R"([3, -1, {"q\"b\\s/\b\f\n\r\t\u0001\u001f\u007f": null}])"},
        EncodeCase{"non-ASCII names",
                   SavedLogins(3, -1,
                               Pairs{{"J\xc3\xa9r\xc3\xb4me", std::nullopt},
                                     {"\xe2\x82\xac\xef\xbf\xbf", std::nullopt},
                                     {"\xf0\x9f\x98\x80!", std::nullopt}}),
                   R"([3, -1, {"J\u00e9r\u00f4me": null, "\u20ac\uffff": null, )"
                   R"("\ud83d\ude00!": null}])"},
        EncodeCase{"malformed UTF-8 is replaced, never written raw",
                   SavedLogins(3, -1,
                               Pairs{{"a\xff"
                                      "b\xc3",
                                      std::nullopt}}),
                   R"([3, -1, {"a\ufffdb\ufffd": null}])"}));

// `bytes` is the raw file content; `lines` are the console lines expected while it is decoded.
struct DecodeCase {
    const char* title;
    std::string bytes;
    SavedLogins expected;
    std::vector<std::string> lines;
};

class Decode : public ::testing::TestWithParam<DecodeCase> {};

// The capture starts before the decode, so anything printed during decoding is compared with
// `c.lines`.
TEST_P(Decode, AcceptsTheKnownLayoutsAndNothingElse) {
    const DecodeCase& c = GetParam();
    ScopedLineCapture capture;
    EXPECT_EQ(decodeSavedLogins(c.bytes), c.expected) << c.title;
    EXPECT_EQ(capture.lines(), c.lines) << c.title;
}

// Printed when a version 2 layout is read; version 1 prints its own "from 1 to 3" line.
const std::string kUpgrade2 = "Upgrading credentials store from 2 to 3";
// A default store, which the Encode cases show as version 3, selection -1 and no names.
const SavedLogins kEmpty;

// Widens ASCII to UTF-16LE by putting a zero byte after each character, so "[" becomes "[\0".
// Non-ASCII input would come out wrong.
std::string utf16le(std::string_view ascii) {
    std::string out;
    for (char c : ascii) {
        out += c;
        out += '\0';
    }
    return out;
}

// Widens ASCII to UTF-32BE by putting three zero bytes before each character.
std::string utf32be(std::string_view ascii) {
    std::string out;
    for (char c : ascii) {
        out += std::string(3, '\0') + c;
    }
    return out;
}

// The accepted shapes are these. The current array gives cookies un-rotated on read. A bare list
// of names gives selection -1, and a repeated name is kept once. A bare map keeps its cookies
// exactly as written. Version 1 and 2 arrays become version 3, lose their cookies and print an
// upgrade line. ["1", "2", "x"] counts as a bare list because its first two elements are strings,
// not numbers. Version 3 needs a map, while version 2 takes a list or a map. UTF-8 with a BOM,
// UTF-16LE and UTF-32BE all decode. Every other shape gives the empty store and prints nothing,
// including a fractional version and a selection too large for an integer.
INSTANTIATE_TEST_SUITE_P(
    Layouts, Decode,
    ::testing::Values(
        DecodeCase{"current layout, cookies decoded",
                   R"([3, 1, {"player1": "nop", "player2": null}])",
                   SavedLogins(3, 1, Pairs{{"player1", "abc"}, {"player2", std::nullopt}}),
                   {}},
        DecodeCase{"later version kept",
                   R"([4, 0, {"a": null}])",
                   SavedLogins(4, 0, Pairs{{"a", std::nullopt}}),
                   {}},
        DecodeCase{"bare list",
                   R"(["player1", "player2", "player1"])",
                   SavedLogins(3, -1, Pairs{{"player1", std::nullopt}, {"player2", std::nullopt}}),
                   {}},
        DecodeCase{"empty list", "[]", kEmpty, {}},
        DecodeCase{"three strings are a bare list",
                   R"(["1", "2", "x"])",
                   SavedLogins(
                       3, -1, Pairs{{"1", std::nullopt}, {"2", std::nullopt}, {"x", std::nullopt}}),
                   {}},
        DecodeCase{"bare map, cookies as they are",
                   R"({"player1": "nop", "player2": null})",
                   SavedLogins(3, -1, Pairs{{"player1", "nop"}, {"player2", std::nullopt}}),
                   {}},
        DecodeCase{"version 2 with a list",
                   R"([2, 0, ["player1", "player2", "player1"]])",
                   SavedLogins(3, 0, Pairs{{"player1", std::nullopt}, {"player2", std::nullopt}}),
                   {kUpgrade2}},
        DecodeCase{"version 2 with a map loses its cookies",
                   R"([2, 1, {"a": "nop", "b": null}])",
                   SavedLogins(3, 1, Pairs{{"a", std::nullopt}, {"b", std::nullopt}}),
                   {kUpgrade2}},
        DecodeCase{
            "version 1", R"([1, -1, []])", kEmpty, {"Upgrading credentials store from 1 to 3"}},
        DecodeCase{"escaped and non-ASCII names",
                   R"([3, -1, {"J\u00e9r\u00f4me \ud83d\ude00": "\u00e9"}])",
                   SavedLogins(3, -1, Pairs{{"J\xc3\xa9r\xc3\xb4me \xf0\x9f\x98\x80", "\xc3\xa9"}}),
                   {}},
        DecodeCase{"UTF-8 with byte-order mark",
                   "\xEF\xBB\xBF[3, 0, {\"a\": null}]",
                   SavedLogins(3, 0, Pairs{{"a", std::nullopt}}),
                   {}},
        DecodeCase{"UTF-16LE",
                   utf16le(R"(["a", "b"])"),
                   SavedLogins(3, -1, Pairs{{"a", std::nullopt}, {"b", std::nullopt}}),
                   {}},
        DecodeCase{"UTF-32BE", utf32be(R"({"a": "b"})"), SavedLogins(3, -1, Pairs{{"a", "b"}}), {}},
        // Shapes the launcher never writes: all read like a damaged file.
        DecodeCase{"not JSON", "[3, -1, {", kEmpty, {}},
        DecodeCase{"two values", "[] []", kEmpty, {}},
        DecodeCase{"top-level string", R"("player1")", kEmpty, {}},
        DecodeCase{"top-level number", "3", kEmpty, {}},
        DecodeCase{"top-level null", "null", kEmpty, {}},
        DecodeCase{"top-level true", "true", kEmpty, {}},
        DecodeCase{"array of two", R"([3, {}])", kEmpty, {}},
        DecodeCase{"array of four", R"([3, -1, {}, 0])", kEmpty, {}},
        DecodeCase{"version not a number", R"(["3", -1, {}])", kEmpty, {}},
        DecodeCase{"fractional version", R"([3.5, -1, {}])", kEmpty, {}},
        DecodeCase{"selection not a number", R"([3, null, {}])", kEmpty, {}},
        DecodeCase{"huge selection", R"([3, 99999999999999999999, {}])", kEmpty, {}},
        DecodeCase{"names a list in the current layout", R"([3, -1, ["a"]])", kEmpty, {}},
        DecodeCase{"names a string", R"([2, -1, "a"])", kEmpty, {}},
        DecodeCase{"names a list of numbers", R"([2, -1, [1, 2]])", kEmpty, {}},
        DecodeCase{"cookie a number", R"([3, -1, {"a": 5}])", kEmpty, {}},
        DecodeCase{"bare map with an object cookie", R"({"a": {}})", kEmpty, {}},
        DecodeCase{"invalid UTF-8", "[\"\xff\"]", kEmpty, {}},
        DecodeCase{"odd-length UTF-16", std::string("[\0]\0 ", 5), kEmpty, {}}));

// The file must match `xz -0e -c` output byte for byte, decompress to the expected text, read back
// to the same logins, and end with mode 0600.
TEST(StoreFile, WritesWhatTheXzToolReadsAndWritesAlikeOwnerOnly) {
    const TemporaryDirectory dir;
    const auto path = dir.path() / ".users";
    // A pre-existing 0644 file shows that the write does not keep the old, wider permissions.
    writeFile(path, "older file with wider permissions");
    ::chmod(path.c_str(), 0644);

    const SavedLogins logins(3, 1,
                             Pairs{{"player1", "abc"}, {"J\xc3\xa9r\xc3\xb4me", std::nullopt}});
    writeStoreFile(path, logins);
    const std::string text = R"([3, 1, {"player1": "nop", "J\u00e9r\u00f4me": null}])";
    EXPECT_EQ(runTool("xz -dc", readFile(path)), text);
    // Comparing with the tool's -0e output pins the compressor's settings, not just that the file
    // decompresses.
    EXPECT_EQ(readFile(path), runTool("xz -0e -c", text));
    EXPECT_EQ(readStoreFile(path), logins);

    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // Only the permission bits are compared, so the file type bits in st_mode do not matter.
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    // Nothing but the store file is left in the directory.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                            std::filesystem::directory_iterator()),
              1);
}

// Missing, empty, uncompressed, truncated, prefixed and non-text files all read as an empty store
// with no exception; a directory at the path throws `StoreFileUnreadable` instead.
TEST(StoreFile, DamagedFilesReadAsAnEmptyStore) {
    const TemporaryDirectory dir;
    const auto path = dir.path() / ".users";
    // A valid compressed store; the damaged cases are cut from it or built around it.
    const std::string good = xzCompress(R"([3, 0, {"a": null}])");
    const std::vector<std::pair<const char*, std::string>> files = {
        {"empty", ""},
        {"not compressed", R"([3, 0, {"a": null}])"},
        {"cut short", good.substr(0, good.size() - 1)},
        {"garbage before the stream", "x" + good},
        {"not text", xzCompress("\xff\xfe\xfd\xfc\x00")},
    };
    // Checked before anything exists at the path.
    EXPECT_EQ(readStoreFile(path), SavedLogins()) << "missing";
    for (const auto& [title, bytes] : files) {
        writeFile(path, bytes);
        EXPECT_EQ(readStoreFile(path), SavedLogins()) << title;
    }
    std::filesystem::remove(path);
    std::filesystem::create_directory(path);
    EXPECT_THROW(readStoreFile(path), StoreFileUnreadable) << "a directory";
    std::filesystem::remove(path);

    // Bytes after a complete xz stream are ignored, and the store inside still decodes.
    writeFile(path, good + "trailing bytes");
    EXPECT_EQ(readStoreFile(path), SavedLogins(3, 0, Pairs{{"a", std::nullopt}}));
}

// Each failed write throws `std::system_error`, and the file written first still reads back
// unchanged.
TEST(StoreFile, AFailedWriteLeavesTheOldFile) {
    const TemporaryDirectory dir;
    const auto path = dir.path() / ".users";
    const SavedLogins old(3, 0, Pairs{{"keep", "me"}});
    writeStoreFile(path, old);
    // A folder that does not exist is not created, so the write fails.
    EXPECT_THROW(writeStoreFile(dir.path() / "missing" / ".users", old), std::system_error);
    if (::geteuid() != 0) { // root writes into read-only directories anyway
        ::chmod(dir.path().c_str(), 0500);
        // Mode 0500 on the folder makes this write throw, even though .users itself is still 0600.
        EXPECT_THROW(writeStoreFile(path, SavedLogins()), std::system_error);
        ::chmod(dir.path().c_str(), 0700);
    }
    EXPECT_EQ(readStoreFile(path), old);
}

} // namespace
} // namespace lks
