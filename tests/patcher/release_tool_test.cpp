// The release tool end to end: make a release from older ones, publish it on a local mirror,
// and let a patch run bring an old installation to the new release; every file of a tree
// published under its own name; release trees only ever read; clashes refused up front.

#include <map>

#include <gtest/gtest.h>
#include <unistd.h>

#include "capabilities.h"
#include "codec/bsdiff_blocks.h"
#include "codec/digest.h"
#include "patcher/Patcher.h"
#include "patcher/releasefile.h"
#include "patcher_fixture.h"
#include "platform/console.h"
#include "support/local_settings.h"

namespace lks {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::sampleBytes;
using testing::writeFile;

// Wraps text in single quotes for the shell and turns each embedded quote into '\'' (close,
// escaped quote, reopen); for example it's becomes 'it'\''s', so any path can be passed safely as
// one word.
std::string quote(const std::string& text) {
    std::string quoted = "'";
    for (const char c : text) {
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

std::string quote(const fs::path& path) {
    return quote(path.string());
}

// Every entry below root with the contents of its files: what "left unchanged" compares.
std::map<std::string, std::string> snapshot(const fs::path& root) {
    // Maps each entry's path relative to root, with forward slashes, to its contents, or to
    // "<directory>" for a directory; a missing root gives an empty map, and the error code keeps
    // exists from throwing.
    std::map<std::string, std::string> entries;
    std::error_code ignored;
    if (!fs::exists(root, ignored)) {
        return entries;
    }
    for (const auto& item : fs::recursive_directory_iterator(root)) {
        const std::string name = item.path().lexically_relative(root).generic_string();
        entries[name] = item.is_directory() ? "<directory>" : readFile(item.path());
    }
    return entries;
}

// Names come in the order the Json object iterates them; the tests compare them with lists written
// in byte order.
std::vector<std::string> memberNames(const Json& object) {
    std::vector<std::string> names;
    for (const auto& [name, value] : object.items()) {
        names.push_back(name);
    }
    return names;
}

// Each test gets its own temporary root, with the publish directory and manifest path inside it.
class ReleaseToolTest : public ::testing::Test {
protected:
    // Runs the tool with these arguments (already quoted); keeps what it wrote.
    int release(const std::string& arguments, const std::string& prefix = "") {
        // Runs through the shell with stdout and stderr redirected into files under root and
        // returns the exit status; the prefix goes in front of the tool, for example /usr/bin/time
        // or setpriv.
        return testing::runCommand(prefix + quote(std::string(LKS_RELEASE_TOOL)) + " " + arguments +
                                   " > " + quote(root / "stdout.txt") + " 2> " +
                                   quote(root / "stderr.txt"));
    }
    // Both read what the last release call wrote; each call overwrites the files.
    std::string output() const { return readFile(root / "stdout.txt"); }
    std::string errors() const { return readFile(root / "stderr.txt"); }

    testing::TemporaryDirectory root{"lks-releases-"};
    const fs::path publish = root / "publish";
    const fs::path manifestFile = root / "patchmanifest.txt";
};

// Three releases: v3 is the newest and comes first on the command line, then the older v2 and v1.
TEST_F(ReleaseToolTest, MadeReleaseUpdatesAnOldInstallation) {
    const auto v1 = root / "v1";
    const auto v2 = root / "v2";
    const auto v3 = root / "v3";
    const std::string engineV1 = sampleBytes(400'000, 1);
    std::string engineV3 = engineV1;
    // v3's engine differs from v1's only in 1000 bytes at offset 200000, and v2's engine is v1's,
    // so a single patch serves both older releases.
    engineV3.replace(200'000, 1000, sampleBytes(1000, 9));
    writeFile(v1 / "LKSEngine", engineV1);
    writeFile(v1 / "data/maps/town.map", sampleBytes(100'000, 2));
    writeFile(v2 / "LKSEngine", engineV1);
    writeFile(v2 / "data/maps/town.map", sampleBytes(100'000, 3));
    writeFile(v3 / "LKSEngine", engineV3);
    writeFile(v3 / "data/maps/town.map", sampleBytes(100'000, 3));
    writeFile(v3 / "data/new/quest.txt", "a new quest");
    writeFile(v3 / "LKSEngine64.exe", "windows engine");
    const auto rules = root / "only.rules";
    // The rule limits *.exe files to win32 and win64; the manifest records this as the entry's
    // only list.
    writeFile(rules, "# platforms\n*.exe win32 win64\n");
    const std::map<std::string, std::string> trees[] = {snapshot(v1), snapshot(v2), snapshot(v3)};

    const std::string arguments = "-j 2 -r " + quote(rules) + " -o " + quote(manifestFile) +
                                  " --publish " + quote(publish) + " " + quote(v3) + " " +
                                  quote(v2) + " " + quote(v1);
    ASSERT_EQ(release(arguments), 0) << errors();
    const std::string manifestText = readFile(manifestFile);
    const Json manifest = parseJson(manifestText);
    EXPECT_EQ(memberNames(manifest),
              (std::vector<std::string>{"LKSEngine", "LKSEngine64.exe", "data/maps/town.map",
                                        "data/new/quest.txt"}));
    EXPECT_EQ(manifest["LKSEngine64.exe"]["only"], Json::array({"win32", "win64"}));
    EXPECT_FALSE(manifest["LKSEngine"].contains("only"));
    // v1 and v2 hold the same engine, so its one older hash gives exactly one patch.
    EXPECT_EQ(manifest["LKSEngine"]["patches"].size(), 1u);
    // v2's town.map is already the current one: only v1's gets a patch.
    EXPECT_EQ(manifest["data/maps/town.map"]["patches"].size(), 1u);

    // The release trees are only read, so a second run makes the same manifest.
    EXPECT_EQ(snapshot(v1), trees[0]);
    EXPECT_EQ(snapshot(v2), trees[1]);
    EXPECT_EQ(snapshot(v3), trees[2]);
    // A second run over the unchanged trees must produce a manifest that is identical byte for
    // byte.
    ASSERT_EQ(release(arguments), 0) << errors();
    EXPECT_EQ(readFile(manifestFile), manifestText);

    testing::TestHttpsServer server;
    testing::StaticFiles mirror(server, "/patches/", publish);
    // The patcher is pointed at the local server and at root/game, which then receives a copy of
    // v1 as the old installation.
    testing::installLocalSettings(server, root / "game");
    fs::copy(v1, root / "game", fs::copy_options::recursive);
    setMirrorsForTesting({mirror.baseUrl()});
    // The manifest is injected instead of fetched, and cleared afterwards so later tests do not
    // see it.
    setManifestForTesting(manifest);
    ScopedLineCapture lines;
    Patch(nullptr, nullptr);
    setManifestForTesting(std::nullopt);

    EXPECT_EQ(readFile(root / "game/LKSEngine"), engineV3);
    EXPECT_EQ(readFile(root / "game/data/maps/town.map"), sampleBytes(100'000, 3));
    EXPECT_EQ(readFile(root / "game/data/new/quest.txt"), "a new quest");
    // The .exe's only list names win32 and win64 alone, so this run does not install it.
    EXPECT_FALSE(fs::exists(root / "game/LKSEngine64.exe"));
    auto got = lines.lines();
    // Sorting makes the comparison independent of the order in which files are handled.
    std::sort(got.begin(), got.end());
    // quest.txt is new and is downloaded fresh; the engine and town.map are both patched from v1.
    EXPECT_EQ(got, (std::vector<std::string>{
                       "File did not exist, downloading fresh...", "Patch located! Patching...",
                       "Patch located! Patching...", "Patched file.", "Patched file."}));
}

TEST_F(ReleaseToolTest, EveryFileOfTheTreeIsPublishedUnderItsOwnName) {
    const auto now = root / "new";
    const auto old = root / "old";
    // Files the tool's own outputs could be mistaken for, and names a URL must escape.
    const std::map<std::string, std::string> files = {
        {"engine", sampleBytes(50'000, 1)},
        {"engine.bz2", "a game file that happens to end in .bz2"},
        {"engine_abcde_to_01234.patch.bin", "a game file named like a patch"},
        {".engine.lkstmp-0123456789ab", "a game file named like a temporary file"},
        {"with space.txt", sampleBytes(20'000, 2)},
        {"hash#tag.dat", "#"},
        {"100%.dat", "%"},
        {"what?.dat", "?"},
        {"donn\xc3\xa9"
         "es/\xc3\xa9t\xc3\xa9.map",
         sampleBytes(30'000, 3)},
    };
    for (const auto& [name, contents] : files) {
        writeFile(now / name, contents);
    }
    // These three also exist in the old tree, with 200 bytes at offset 1000 replaced, so each gets
    // one patch; the other names are new and get none.
    const std::vector<std::string> patched = {"engine", "with space.txt",
                                              "donn\xc3\xa9"
                                              "es/\xc3\xa9t\xc3\xa9.map"};
    for (const std::string& name : patched) {
        std::string older = files.at(name);
        older.replace(1000, 200, sampleBytes(200, 7));
        writeFile(old / name, older);
    }
    const auto newBefore = snapshot(now);
    const auto oldBefore = snapshot(old);

    ASSERT_EQ(release("-o " + quote(manifestFile) + " --publish " + quote(publish) + " " +
                      quote(now) + " " + quote(old)),
              0)
        << errors();
    EXPECT_EQ(snapshot(now), newBefore);
    EXPECT_EQ(snapshot(old), oldBefore);

    const Json manifest = parseJson(readFile(manifestFile));
    std::vector<std::string> names;
    for (const auto& [name, contents] : files) {
        names.push_back(name);
    }
    // The manifest holds exactly the new tree's names, which the std::map lists in byte order.
    EXPECT_EQ(memberNames(manifest), names);
    for (const auto& [name, contents] : files) {
        SCOPED_TRACE(name);
        const Json& entry = manifest[name];
        // The copy is always the name plus ".bz2", so the game file engine.bz2 is published as
        // engine.bz2.bz2, apart from engine's copy engine.bz2.
        EXPECT_EQ(entry["dl"], name + ".bz2");
        const fs::path copy = publish / (name + ".bz2");
        // sha1sum prints the 40 hex digits first, so the substring is the bare digest.
        EXPECT_EQ(entry["compHash"],
                  testing::commandOutput("sha1sum < " + quote(copy)).substr(0, 40));
        EXPECT_EQ(entry["hash"], sha1Hex(contents));
        EXPECT_EQ(testing::commandOutput("bunzip2 -c < " + quote(copy)), contents);
        const bool hasPatch = std::count(patched.begin(), patched.end(), name) > 0;
        ASSERT_EQ(entry["patches"].size(), hasPatch ? 1u : 0u);
        for (const auto& [oldHash, descriptor] : entry["patches"].items()) {
            const fs::path patch = publish / descriptor["filename"].get<std::string>();
            // The standalone bspatch tool must rebuild the file from the old version, so the
            // published patch is plain bsdiff format once decompressed.
            ASSERT_EQ(testing::runCommand("bunzip2 -c < " + quote(patch) + " > " +
                                          quote(root / "patch.bsdiff") + " && bspatch " +
                                          quote(old / name) + " " + quote(root / "out.bin") + " " +
                                          quote(root / "patch.bsdiff")),
                      0);
            EXPECT_EQ(readFile(root / "out.bin"), contents);
        }
    }
}

// A pair whose suffix sort would not fit the memory allowed is patched by matching blocks:
// the tool's peak, read from outside, stays in the memory allowed, and Debian's bspatch
// applies the patch. A size that is no size is a usage error.
// Suffix sorting wherever it fits the memory allowed, whatever the size of the versions, and
// block matching with a block whose index fits where it does not.
TEST(PatchMethodChoice, SuffixSortingWhereverItFitsTheMemoryAllowed) {
    // The rows show the choice follows the memory allowed, not the size: 48 MiB versions take
    // suffix sorting in 1 GiB but block matching in 64 MiB, and 5 GiB versions take suffix sorting
    // in 48 GiB while 3 GiB ones take block matching in 8 GiB.
    constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
    constexpr std::uint64_t kGiB = kMiB << 10;
    struct Row {
        std::uint64_t oldSize;
        std::uint64_t newSize;
        std::uint64_t budget;
        PatchMethod method;
    };
    for (const Row& row :
         {Row{48 * kMiB, 48 * kMiB, 1 * kGiB, PatchMethod::SuffixSort},
          Row{48 * kMiB, 48 * kMiB, 64 * kMiB, PatchMethod::BlockMatch},
          Row{2 * kGiB + 256 * kMiB, 2 * kGiB + 257 * kMiB, 20 * kGiB, PatchMethod::SuffixSort},
          Row{5 * kGiB, 5 * kGiB, 48 * kGiB, PatchMethod::SuffixSort},
          Row{3 * kGiB, 3 * kGiB, 8 * kGiB, PatchMethod::BlockMatch}}) {
        SCOPED_TRACE(std::to_string(row.oldSize) + " -> " + std::to_string(row.newSize) + " in " +
                     std::to_string(row.budget));
        const PatchChoice choice = choosePatchMethod(row.oldSize, row.newSize, row.budget);
        EXPECT_EQ(choice.method, row.method);
        // Whichever method is chosen, its own memory estimate must fit the budget: the suffix
        // sort's need for both sizes, or the block index for the chosen block size.
        EXPECT_LE(row.method == PatchMethod::SuffixSort
                      ? suffixSortMemory(row.oldSize, row.newSize)
                      : blockIndexBytes(row.oldSize, choice.blockSize),
                  row.budget);
    }
}

TEST_F(ReleaseToolTest, APatchIsMadeWithinTheMemoryAllowed) {
    // 12 MiB of incompressible bytes, so the patch's size reflects only what block matching failed
    // to find.
    constexpr std::size_t kSize = std::size_t{12} << 20;
    const std::string older = testing::incompressibleBytes(kSize, 5);
    std::string newer =
        older.substr(kSize / 3) + sampleBytes(300'000, 6) + older.substr(0, kSize / 3);
    newer.replace(kSize / 2, 4096, sampleBytes(4096, 7));
    const std::string name = "data/big map #1.pak";
    writeFile(root / "old" / name, older);
    writeFile(root / "new" / name, newer);

    const std::string arguments = "-j 1 --max-memory 64M -o " + quote(manifestFile) +
                                  " --publish " + quote(publish) + " " + quote(root / "new") + " " +
                                  quote(root / "old");
    // With -f %M, time writes the peak resident size in KiB to peak, hence the factor of 1024
    // below.
    ASSERT_EQ(release(arguments, "/usr/bin/time -f %M -o " + quote(root / "peak") + " "), 0)
        << errors();
#if !defined(__SANITIZE_ADDRESS__)
    // Skipped under the address sanitizer, whose shadow memory would inflate the peak.
    EXPECT_LE(std::stoull(readFile(root / "peak")) * 1024, std::uint64_t{64} << 20);
#endif
    const Json manifest = parseJson(readFile(manifestFile));
    ASSERT_EQ(manifest[name]["patches"].size(), 1u);
    const Json& descriptor = manifest[name]["patches"].begin().value();
    const fs::path patch = publish / descriptor["filename"].get<std::string>();
    ASSERT_EQ(testing::runCommand("bunzip2 -c < " + quote(patch) + " > " +
                                  quote(root / "patch.bsdiff") + " && bspatch " +
                                  quote(root / "old" / name) + " " + quote(root / "out.bin") + " " +
                                  quote(root / "patch.bsdiff")),
              0);
    EXPECT_TRUE(readFile(root / "out.bin") == newer);
    // The moved thirds were found: the patch is about the fresh bytes.
    EXPECT_LT(fs::file_size(root / "patch.bsdiff"), 400'000u);

    // Zero, a word, an unknown suffix, an overflowing count and a negative size must each be
    // refused as a usage error, with status 2.
    for (const char* size : {"0", "lots", "12X", "99999999999999999T", "-5M"}) {
        SCOPED_TRACE(size);
        EXPECT_EQ(release(std::string("--max-memory ") + size + " --publish " + quote(publish) +
                          " " + quote(root / "new")),
                  2);
        EXPECT_NE(errors().find("--max-memory needs a size"), std::string::npos) << errors();
    }
}

TEST_F(ReleaseToolTest, ReadOnlyOlderTreesAreOnlyRead) {
    const auto now = root / "new";
    const auto old = root / "old";
    writeFile(now / "data/maps/town.map", sampleBytes(60'000, 1));
    writeFile(now / "data/new/quest.txt", "a new quest in a directory the old tree lacks");
    writeFile(old / "data/maps/town.map", sampleBytes(60'000, 2));
    const auto before = snapshot(old);
    // Clears or restores owner write permission on every entry of the older tree and on its root.
    const auto readOnly = [&](bool on) {
        for (const auto& item : fs::recursive_directory_iterator(old)) {
            fs::permissions(item.path(), fs::perms::owner_write,
                            on ? fs::perm_options::remove : fs::perm_options::add);
        }
        fs::permissions(old, fs::perms::owner_write,
                        on ? fs::perm_options::remove : fs::perm_options::add);
    };
    readOnly(true);
    // Root may write anything: the tool runs without the capabilities that allow it.
    const std::string prefix =
        geteuid() == 0 ? "setpriv --bounding-set -dac_override,-dac_read_search " : "";
    // If the probe directory can be made, the tree is not really read-only and the test would
    // prove nothing.
    EXPECT_NE(testing::runCommand(prefix + "mkdir " + quote(old / "probe") + " 2> /dev/null"), 0)
        << "the older tree is writable after all";

    const int status = release("-o " + quote(manifestFile) + " --publish " + quote(publish) + " " +
                                   quote(now) + " " + quote(old),
                               prefix);
    // Permissions are restored before the assertion, so a failed run still leaves a tree the
    // temporary directory can remove.
    readOnly(false);
    ASSERT_EQ(status, 0) << errors();
    EXPECT_EQ(snapshot(old), before);
    const Json manifest = parseJson(readFile(manifestFile));
    EXPECT_EQ(manifest["data/maps/town.map"]["patches"].size(), 1u);
    // quest.txt has no older version and gets no patch; its directory is absent from the old tree,
    // and the snapshot check above shows none was made there.
    EXPECT_EQ(manifest["data/new/quest.txt"]["patches"].size(), 0u);
}

TEST_F(ReleaseToolTest, ClashesAreRefusedBeforeAnythingIsWritten) {
    const auto now = root / "new";
    const auto old = root / "old";
    // says is a fragment expected in stderr; where it ends in a quote, it matches the end of a
    // quoted path.
    const struct {
        const char* name;
        std::vector<std::string> files;    // of the new release
        std::vector<std::string> existing; // in the publish directory ("/" at the end: a
                                           // directory)
        std::string publishAt = "publish";
        std::string manifestAt = "patchmanifest.txt";
        const char* says;
    } cases[] = {
        {"a copy that must also be a directory",
         {"a", "a.bz2/b"},
         {},
         "publish",
         "patchmanifest.txt",
         "publish/a.bz2'"},
        {"a directory where a copy goes",
         {"x", "y"},
         {"x.bz2/"},
         "publish",
         "patchmanifest.txt",
         "publish/x.bz2'"},
        {"a file where a directory goes",
         {"d/x"},
         {"d"},
         "publish",
         "patchmanifest.txt",
         "publish/d'"},
        {"publishing into the new release",
         {"x"},
         {},
         "new/out",
         "patchmanifest.txt",
         "release tree"},
        {"publishing into an older release",
         {"x"},
         {},
         "old/out",
         "patchmanifest.txt",
         "release tree"},
        {"the new release inside the publish directory",
         {"x"},
         {},
         ".",
         "patchmanifest.txt",
         "release tree"},
        {"the manifest in an older release",
         {"x"},
         {},
         "publish",
         "old/patchmanifest.txt",
         "release tree"},
        {"the manifest where a copy goes", {"x"}, {}, "publish", "publish/x.bz2", "publish/x.bz2'"},
        {"a name the manifest cannot hold",
         {"bad\xff.dat"},
         {},
         "publish",
         "patchmanifest.txt",
         "UTF-8"},
    };
    // Each case starts from emptied trees and publish directory; the old tree always holds one
    // file, x.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(now);
        fs::remove_all(old);
        fs::remove_all(publish);
        for (const std::string& name : c.files) {
            writeFile(now / name, "contents of " + name);
        }
        writeFile(old / "x", "older contents");
        for (const std::string& name : c.existing) {
            // A trailing slash makes an existing directory instead of a file.
            if (name.back() == '/') {
                fs::create_directories(publish / name);
            } else {
                writeFile(publish / name, "in the way");
            }
        }
        // The snapshot covers the whole root, so it catches writes to the publish directory,
        // either tree or the manifest's place.
        const auto before = snapshot(root.path());

        EXPECT_EQ(release("-o " + quote(root / c.manifestAt) + " --publish " +
                          quote(root / c.publishAt) + " " + quote(now) + " " + quote(old)),
                  2);
        const std::string text = errors();
        EXPECT_NE(text.find("nothing was written"), std::string::npos) << text;
        EXPECT_NE(text.find(c.says), std::string::npos) << text;
        auto after = snapshot(root.path());
        // The two output files are dropped from both snapshots because each release call rewrites
        // them.
        after.erase("stdout.txt");
        after.erase("stderr.txt");
        auto expected = before;
        expected.erase("stdout.txt");
        expected.erase("stderr.txt");
        EXPECT_EQ(after, expected);
    }
}

TEST_F(ReleaseToolTest, HelpDescribesTheUsage) {
    const std::string help = testing::commandOutput(std::string(LKS_RELEASE_TOOL) + " --help");
    EXPECT_NE(help.find("Usage: lks-release"), std::string::npos);
    EXPECT_NE(help.find("--only-rules"), std::string::npos);
    EXPECT_NE(help.find("--publish"), std::string::npos);
    // With no arguments, and with a tree but no --publish, the tool exits 2 as a usage error.
    EXPECT_EQ(release(""), 2);
    fs::create_directories(root / "new");
    EXPECT_EQ(release(quote(root / "new")), 2) << "ran without a publish directory";
    EXPECT_NE(errors().find("--publish"), std::string::npos);
}

} // namespace
} // namespace lks
