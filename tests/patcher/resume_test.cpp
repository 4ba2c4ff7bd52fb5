// What a download finds from an earlier attempt or run: a kept copy that is already whole, part
// files left beside an up-to-date file, bytes from a mirror whose copy was bad, manifest hashes
// that would name a file, and game files that are links to another folder.

#include <gtest/gtest.h>

#include "codec/bz2.h"
#include "codec/digest.h"
#include "config/settings.h"
#include "patcher/ManagedFile.h"
#include "patcher/Patcher.h"
#include "patcher/freshdownload.h"
#include "patcher_fixture.h"
#include "platform/atomicfile.h"
#include "platform/console.h"

namespace lks {
namespace {

using testing::FileFault;
using testing::MirrorFixture;
using testing::readFile;
using testing::sampleBytes;
using testing::writeFile;

std::vector<std::string> namesIn(const std::filesystem::path& directory) {
    std::vector<std::string> names;
    for (const auto& item : std::filesystem::directory_iterator(directory)) {
        names.push_back(item.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::optional<std::string>> rangesAsked(MirrorFixture& mirrors) {
    std::vector<std::optional<std::string>> ranges;
    for (const auto& request : mirrors.server().requests()) {
        ranges.push_back(request.header("Range"));
    }
    return ranges;
}

// A launcher killed after the last byte arrived, before the kept copy was dropped, leaves the
// whole copy: the next run finishes it without asking a mirror, whatever the file held.
TEST(KeptCopies, AWholeKeptCopyIsFinishedWithoutARequest) {
    for (const bool oldFileThere : {false, true}) {
        SCOPED_TRACE(oldFileThere ? "an old file in place" : "no file yet");
        MirrorFixture mirrors(2);
        const std::string name = "data/big pack.pak";
        const std::string contents = sampleBytes(700'000, 5);
        const auto published = mirrors.publish(name, contents);
        const auto local = mirrors.game() / name;
        if (oldFileThere) {
            writeFile(local, "the old version");
        }
        writeFile(partialCopyPath(local.string(), published.compHash),
                  readFile(mirrors.mirrorRoot(0) / (name + ".bz2")));
        ScopedLineCapture lines;
        ManagedFile file(name, mirrors.game().string(), published.hash, published.compHash,
                         name + ".bz2");
        EXPECT_TRUE(file.update(mirrors.mirrorUrls()));
        EXPECT_TRUE(readFile(local) == contents);
        EXPECT_TRUE(mirrors.server().requests().empty());
        EXPECT_EQ(namesIn(local.parent_path()), std::vector<std::string>{"big pack.pak"});
    }
}

// A kill after the rename leaves the part file beside a file that is up to date; an earlier
// version's part file may lie there too. Neither is of use to anyone.
TEST(KeptCopies, PartFilesBesideUpToDateFilesAreSweptByTheNextRun) {
    MirrorFixture mirrors(1);
    const std::string name = "maps/forest.pak";
    const std::string contents = sampleBytes(50'000, 6);
    const auto published = mirrors.publish(name, contents);
    const auto local = mirrors.game() / name;
    writeFile(local, contents);
    writeFile(partialCopyPath(local.string(), published.compHash), "the whole copy, kept");
    writeFile(partialCopyPath(local.string(), std::string(40, 'e')), "an older version's part");
    writeFile(mirrors.game() / "maps/notes.txt", "the player's own file");
    setMirrorsForTesting(mirrors.mirrorUrls());
    setManifestForTesting(Json{
        {name,
         Json{{"hash", published.hash}, {"dl", name + ".bz2"}, {"compHash", published.compHash}}}});
    ScopedLineCapture lines;
    const PatchSummary summary = Patch(nullptr, nullptr);
    setManifestForTesting(std::nullopt);
    EXPECT_TRUE(summary.succeeded());
    EXPECT_EQ(namesIn(local.parent_path()), (std::vector<std::string>{"forest.pak", "notes.txt"}));
    EXPECT_TRUE(mirrors.server().requests().empty());
}

// Mirror 0 serves a bad copy and breaks off halfway; mirror 1 is sound. Bytes from mirror 0
// must not make mirror 1 look bad: the copy starts again from zero there.
TEST(ResumeAfterBadBytes, BytesThatFailedTheirChecksAreNotResumedNorBlamedOnTheNextMirror) {
    struct Case {
        const char* what;
        // Whether mirror 1 is first asked for the rest (nothing showed before the cut).
        bool resumedFirst;
    };
    for (const Case& c : {Case{"a copy of other contents that decodes cleanly up to the cut", true},
                          Case{"damage that failed to decode before the cut", false}}) {
        SCOPED_TRACE(c.what);
        MirrorFixture mirrors(2);
        const std::string name = "sounds/theme.ogg";
        // Several bzip2 blocks, so damage early in the copy shows before the cut.
        const std::string contents = sampleBytes(3'000'000, 8);
        const auto published = mirrors.publish(name, contents);
        const auto copyOnMirror0 = mirrors.mirrorRoot(0) / (name + ".bz2");
        std::string bad;
        if (c.resumedFirst) {
            std::string other = contents;
            other[other.size() * 45 / 100] ^= 0x21;
            bad = bz2Compress(other, 9);
        } else {
            bad = readFile(copyOnMirror0);
            bad[bad.size() / 20] ^= 0x21;
        }
        const std::size_t half = bad.size() / 2;
        writeFile(copyOnMirror0, bad);
        mirrors.mirror(0).setFault(name + ".bz2", FileFault::ShortBody);
        ScopedLineCapture lines;
        ManagedFile file(name, mirrors.game().string(), published.hash, published.compHash,
                         name + ".bz2");
        EXPECT_TRUE(file.update(mirrors.mirrorUrls()));
        EXPECT_TRUE(readFile(mirrors.game() / name) == contents);
        std::vector<std::optional<std::string>> expected = {std::nullopt};
        if (c.resumedFirst) {
            expected.push_back("bytes=" + std::to_string(half) + "-");
        }
        expected.push_back(std::nullopt);
        EXPECT_EQ(rangesAsked(mirrors), expected);
        int mirror1Lines = 0;
        for (const std::string& line : lines.lines()) {
            mirror1Lines += line.find(mirrors.mirror(1).baseUrl()) != std::string::npos ? 1 : 0;
        }
        EXPECT_EQ(mirror1Lines, 0);
    }
}

// A hash goes into a file name (the kept copy's) and into comparisons; only a SHA-1 written
// as 40 hexadecimal digits may do either. Anything else fails the file before it is used.
TEST(MalformedHashes, AFileWithAMalformedHashFailsWithOneLineAndNothingIsWritten) {
    struct Case {
        const char* what;
        const char* field;
        std::string value;
    };
    const std::vector<Case> cases = {
        {"a compHash that climbs out of the game folder", "compHash",
         "/../../victimXYZ" + std::string(24, '0')},
        {"a compHash one digit short", "compHash", std::string(39, 'a')},
        {"a hash that is not hexadecimal", "hash", std::string(39, 'a') + "g"},
        {"a patch's compPatchHash with a path in it", "compPatchHash",
         "../" + std::string(37, 'b')},
        {"a patch's patchHash too long", "patchHash", std::string(41, 'c')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MirrorFixture mirrors(2);
        const auto outside =
            mirrors.game().parent_path() / ("lks-outside-" + mirrors.game().filename().string());
        // The game folder lies two levels down; a climbing compHash reaches the level between.
        const std::filesystem::path game = outside / "one" / "game";
        const auto victim = outside / "one" / "victimXYZ";
        writeFile(victim, "a file outside the game folder");
        std::filesystem::create_directories(game);
        Settings local = settings();
        local.installDirectory = game.string();
        installSettings(local);

        const std::string name = "main.pak";
        const std::string oldContents = sampleBytes(40'000, 9);
        const std::string newContents = oldContents + "and the new part";
        const auto published = mirrors.publish(name, newContents);
        Json entry{
            {"hash", published.hash}, {"dl", name + ".bz2"}, {"compHash", published.compHash}};
        if (entry.contains(c.field)) {
            // No patch: the fresh download is where a compHash is used.
            entry[c.field] = c.value;
        } else {
            Json patch = mirrors.publishPatch("main.patch", oldContents, newContents);
            patch[c.field] = c.value;
            entry["patches"] = Json{{sha1Hex(oldContents), patch}};
        }
        writeFile(game / name, oldContents);
        // What a climbing compHash needs to escape: the kept copy's name as a folder.
        std::filesystem::create_directories(game / ".main.pak.lkspart-");
        setMirrorsForTesting(mirrors.mirrorUrls());
        setManifestForTesting(Json{{name, entry}});
        ScopedLineCapture lines;
        const PatchSummary summary = Patch(nullptr, nullptr);
        setManifestForTesting(std::nullopt);
        EXPECT_EQ(summary.notUpToDate, std::vector<std::string>{name});
        EXPECT_EQ(readFile(victim), "a file outside the game folder");
        EXPECT_TRUE(readFile(game / name) == oldContents);
        EXPECT_EQ(namesIn(game), (std::vector<std::string>{".main.pak.lkspart-", name}));
        EXPECT_TRUE(mirrors.server().requests().empty());
        const auto got = lines.lines();
        EXPECT_EQ(got.size(), 1u);
        EXPECT_TRUE(got.size() == 1 && got[0].find(name) != std::string::npos);
        std::filesystem::remove_all(outside);
    }
}

// Players keep big game files on another disk behind a link. The file the link points to is
// replaced, in its own folder; the link stays a link.
TEST(LinkedGameFiles, TheFileALinkPointsToIsReplacedAndTheLinkStays) {
    for (const bool byPatch : {false, true}) {
        SCOPED_TRACE(byPatch ? "patched" : "downloaded fresh");
        MirrorFixture mirrors(1);
        const testing::TemporaryDirectory otherDisk("lks-other-disk-");
        const std::string name = "data/huge.pak";
        const std::string oldContents = sampleBytes(60'000, 10);
        const std::string newContents = oldContents.substr(100) + "more";
        const auto published = mirrors.publish(name, newContents);
        Json patches = Json::object();
        if (byPatch) {
            patches[sha1Hex(oldContents)] =
                mirrors.publishPatch("huge.patch", oldContents, newContents);
        }
        const auto real = otherDisk / "huge.pak";
        writeFile(real, oldContents);
        const auto link = mirrors.game() / name;
        std::filesystem::create_directories(link.parent_path());
        std::filesystem::create_symlink(real, link);
        ScopedLineCapture lines;
        ManagedFile file(name, mirrors.game().string(), published.hash, published.compHash,
                         name + ".bz2");
        EXPECT_TRUE(file.update(mirrors.mirrorUrls(), &patches));
        EXPECT_TRUE(std::filesystem::is_symlink(link));
        EXPECT_EQ(std::filesystem::read_symlink(link), real);
        EXPECT_TRUE(readFile(real) == newContents);
        EXPECT_EQ(namesIn(otherDisk.path()), std::vector<std::string>{"huge.pak"});
        EXPECT_EQ(namesIn(link.parent_path()), std::vector<std::string>{"huge.pak"});
    }
}

} // namespace
} // namespace lks
