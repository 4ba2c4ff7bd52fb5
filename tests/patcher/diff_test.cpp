// ManagedFile::diff, checked with Debian's bunzip2, bspatch and sha1sum.

#include <gtest/gtest.h>

#include "codec/digest.h"
#include "patcher/ManagedFile.h"
#include "patcher_fixture.h"
#include "platform/console.h"

namespace lks {
namespace {

using testing::commandOutput;
using testing::readFile;
using testing::sampleBytes;
using testing::writeFile;

// sha1sum reads stdin and prints the digest followed by a marker, so the first 40 characters are
// the bare hex digest.
std::string sha1sumOf(const std::filesystem::path& path) {
    return commandOutput("sha1sum < '" + path.string() + "'").substr(0, 40);
}

// Keys in the order the Json object iterates them; the tests compare these lists exactly, so both
// the members and their order are checked.
std::vector<std::string> memberNames(const Json& object) {
    std::vector<std::string> names;
    for (const auto& [name, value] : object.items()) {
        names.push_back(name);
    }
    return names;
}

class DiffTest : public ::testing::Test {
protected:
    // Release trees: v1 and v2 hold the same old contents, v3 other old contents, v4 the
    // current contents, v0 lacks the file; "new" is the release being made.
    DiffTest() {
        // Each name gets contents traced from one 200,000-byte base: older swaps 100 bytes at
        // offset 5000 for 'Z' (same length), oldest keeps the first 150,000 bytes, and current
        // gains 14 bytes at 90,000, giving 200,014 bytes.
        for (const char* name : {"top.bin", "maps/deep/level.map"}) {
            const std::string base = sampleBytes(200'000, 3);
            std::string older = base;
            older.replace(5000, 100, std::string(100, 'Z'));
            std::string oldest = base.substr(0, 150'000);
            std::string current = base;
            current.insert(90'000, "inserted bytes");
            // Index 0 is older, 1 is oldest and 2 is current; the tests below index versions this
            // way.
            versions[name] = {older, oldest, current};
            writeFile(root / "v1" / name, older);
            writeFile(root / "v2" / name, older);
            writeFile(root / "v3" / name, oldest);
            writeFile(root / "v4" / name, current);
            writeFile(root / "new" / name, current);
        }
        // v0 must exist as a tree even though it has no copy of either file.
        std::filesystem::create_directories(root / "v0");
    }

    // One ManagedFile per tree from v0 to v4, including v0, where the file is missing, v2, which
    // duplicates v1, and v4, which equals the new release.
    std::vector<ManagedFile> olderFiles(const std::string& name) {
        std::vector<ManagedFile> files;
        for (const char* tree : {"v0", "v1", "v2", "v3", "v4"}) {
            files.emplace_back(name, (root / tree).string());
        }
        return files;
    }

    testing::TemporaryDirectory root{"lks-releases-"};
    std::map<std::string, std::vector<std::string>> versions;
    // Captures console lines, so the tests can check exactly what diff printed.
    ScopedLineCapture lines;
};

TEST_F(DiffTest, WithoutOlderFilesOnlyTheCompressedCopyIsWritten) {
    ManagedFile current("maps/deep/level.map", (root / "new").string());
    const std::vector<ManagedFile> empty;
    // An empty list and a null pointer must both give the same entry; the cast gives the braced
    // list a single pointer type.
    for (const std::vector<ManagedFile>* none : {&empty, static_cast<decltype(&empty)>(nullptr)}) {
        const Json entry = current.diff(none);
        EXPECT_EQ(memberNames(entry),
                  (std::vector<std::string>{"hash", "dl", "compHash", "patches"}));
        EXPECT_EQ(entry["dl"], "maps/deep/level.map.bz2");
        EXPECT_TRUE(entry["patches"].is_object() && entry["patches"].empty());
        const auto copy = root / "new/maps/deep/level.map.bz2";
        EXPECT_EQ(entry["compHash"], sha1sumOf(copy));
        // hash is of the decompressed copy, so it matches the current contents, while compHash is
        // of the .bz2 file itself.
        EXPECT_EQ(entry["hash"],
                  commandOutput("bunzip2 -c < '" + copy.string() + "' | sha1sum").substr(0, 40));
    }
    // Nothing is printed when there is nothing to diff against.
    EXPECT_TRUE(lines.lines().empty());
}

TEST_F(DiffTest, OnePatchPerDistinctOlderVersionThatBspatchApplies) {
    for (const std::string name : {"top.bin", "maps/deep/level.map"}) {
        SCOPED_TRACE(name);
        lines.clear();
        ManagedFile current(name, (root / "new").string());
        const std::vector<ManagedFile> olds = olderFiles(name);
        const Json entry = current.diff(&olds);
        const auto& v = versions[name];
        const std::string current5 = sha1Hex(v[2]).substr(0, 5);
        const std::string dir = name == "top.bin" ? "" : "maps/deep/";
        const std::string base = name == "top.bin" ? "top.bin" : "level.map";

        // Only v1 and v3 are diffed: v0 lacks the file, v2 repeats v1's contents and v4 already
        // equals the current contents. The empty line comes first.
        EXPECT_EQ(lines.lines(), (std::vector<std::string>{
                                     "",
                                     "Diffing file " + name + ": " + (root / "v1").string() + "/" +
                                         sha1Hex(v[0]).substr(0, 5) + " -> " + current5,
                                     "Diffing file " + name + ": " + (root / "v3").string() + "/" +
                                         sha1Hex(v[1]).substr(0, 5) + " -> " + current5}));
        const Json& patches = entry["patches"];
        EXPECT_EQ(memberNames(patches), (std::vector<std::string>{sha1Hex(v[0]), sha1Hex(v[1])}));
        for (int older = 0; older < 2; ++older) {
            const Json& descriptor = patches[sha1Hex(v[older])];
            EXPECT_EQ(memberNames(descriptor),
                      (std::vector<std::string>{"filename", "patchHash", "compPatchHash"}));
            // Patch names join the base name, the first five hex digits of the older hash and of
            // the current hash, for example "level.map_<old5>_to_<new5>.patch.bin".
            const std::string fileName =
                base + "_" + sha1Hex(v[older]).substr(0, 5) + "_to_" + current5 + ".patch.bin";
            EXPECT_EQ(descriptor["filename"], dir + fileName);
            const auto patchFile = root / "new" / (dir + fileName);
            EXPECT_EQ(descriptor["compPatchHash"], sha1sumOf(patchFile));
            const auto work = root.path();
            ASSERT_EQ(testing::runCommand("bunzip2 -c < '" + patchFile.string() + "' > '" +
                                          (work / "p.bsdiff").string() + "'"),
                      0);
            // patchHash is of the decompressed bsdiff patch, and compPatchHash is of the
            // compressed file on disk.
            EXPECT_EQ(descriptor["patchHash"], sha1sumOf(work / "p.bsdiff"));
            writeFile(work / "old.bin", v[older]);
            ASSERT_EQ(testing::runCommand("bspatch '" + (work / "old.bin").string() + "' '" +
                                          (work / "out.bin").string() + "' '" +
                                          (work / "p.bsdiff").string() + "'"),
                      0);
            // Applying the patch to the older contents must reproduce the current contents byte
            // for byte.
            EXPECT_EQ(readFile(work / "out.bin"), v[2]);
        }
    }
}

TEST_F(DiffTest, MissingCurrentFileEndsTheProcessWithStatusOne) {
    ManagedFile current("gone.bin", (root / "new").string());
    // A missing current file makes diff end the process, so it runs in a death-test child and must
    // exit with status 1.
    EXPECT_EXIT(current.diff(nullptr), ::testing::ExitedWithCode(1), "");
}

} // namespace
} // namespace lks
