// What a download finds from an earlier attempt or run: a kept copy that is already whole, part
// files left beside an up-to-date file, bytes from a mirror whose copy was bad, manifest hashes
// that would name a file, and game files that are links to another folder or to what is no
// file at all.

#include <chrono>
#include <thread>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>

#include "codec/bz2.h"
#include "codec/digest.h"
#include "config/settings.h"
#include "patcher/ManagedFile.h"
#include "patcher/Patcher.h"
#include "patcher/freshdownload.h"
#include "patcher/testpoints.h"
#include "patcher_fixture.h"
#include "platform/atomicfile.h"
#include "platform/console.h"
#include "support/test_pki.h"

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

// A link that leads to no regular file: reading a device or a pipe may never end, writing
// through it would replace the device for every program, and a link into a disk that is not
// mounted leads nowhere. The file fails with one line; nothing is read, written or asked for,
// and the link and what it leads to stay as they were.
TEST(LinkedGameFiles, ALinkToWhatIsNoRegularFileFailsWithOneLineAndTouchesNothing) {
    enum class Kind { Folder, NullDevice, ZeroDevice, Pipe, Nothing, Loop };
    const struct {
        const char* what;
        Kind kind;
    } rows[] = {
        {"a folder", Kind::Folder},
        {"a named pipe", Kind::Pipe},
        {"nothing (a disk not mounted)", Kind::Nothing},
        {"itself, round a loop", Kind::Loop},
        // Device nodes of our own, not the system's: last, as a system may not allow them.
        {"a device that reads empty", Kind::NullDevice},
        {"a device that never ends", Kind::ZeroDevice},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        MirrorFixture mirrors(1);
        const testing::TemporaryDirectory elsewhere("lks-elsewhere-");
        const std::string name = "data/big #1.pak";
        const auto published = mirrors.publish(name, sampleBytes(30'000, 21));
        const auto link = mirrors.game() / name;
        std::filesystem::create_directories(link.parent_path());
        std::filesystem::path destination = elsewhere / "big #1.pak";
        switch (row.kind) {
        case Kind::Folder:
            std::filesystem::create_directories(destination);
            writeFile(destination / "the player's save.dat", "keep me");
            break;
        case Kind::NullDevice:
        case Kind::ZeroDevice:
            if (::mknod(destination.c_str(), S_IFCHR | 0666,
                        makedev(1, row.kind == Kind::NullDevice ? 3 : 5)) != 0) {
                GTEST_SKIP() << "cannot make a device node here";
            }
            break;
        case Kind::Pipe:
            ASSERT_EQ(::mkfifo(destination.c_str(), 0666), 0);
            break;
        case Kind::Nothing:
            destination = elsewhere / "not mounted" / "big #1.pak";
            std::filesystem::create_directories(destination.parent_path());
            break;
        case Kind::Loop:
            destination = link;
            break;
        }
        std::filesystem::create_symlink(destination, link);
        const auto typeOf = [](const std::filesystem::path& path) {
            std::error_code error;
            return std::filesystem::symlink_status(path, error).type();
        };
        const auto typeBefore = typeOf(destination);
        setMirrorsForTesting(mirrors.mirrorUrls());
        setManifestForTesting(Json{{name, Json{{"hash", published.hash},
                                               {"dl", name + ".bz2"},
                                               {"compHash", published.compHash}}}});
        ScopedLineCapture lines;
        const PatchSummary summary = Patch(nullptr, nullptr);
        setManifestForTesting(std::nullopt);

        EXPECT_EQ(summary.notUpToDate, std::vector<std::string>{name});
        const auto got = lines.lines();
        ASSERT_EQ(got.size(), 1u) << ::testing::PrintToString(got);
        EXPECT_EQ(got[0].rfind("Could not update " + name + ": ", 0), 0u) << got[0];
        EXPECT_TRUE(mirrors.server().requests().empty());
        EXPECT_TRUE(std::filesystem::is_symlink(link));
        EXPECT_EQ(std::filesystem::read_symlink(link), destination);
        EXPECT_EQ(typeOf(destination), typeBefore);
        EXPECT_EQ(namesIn(link.parent_path()), std::vector<std::string>{"big #1.pak"});
        if (row.kind == Kind::Folder) {
            EXPECT_EQ(namesIn(destination), std::vector<std::string>{"the player's save.dat"});
        }
        // No temporary file was left beside what the link leads to.
        if (row.kind == Kind::Nothing) {
            EXPECT_TRUE(std::filesystem::is_empty(destination.parent_path()));
        } else if (row.kind != Kind::Loop) {
            EXPECT_EQ(namesIn(elsewhere.path()), std::vector<std::string>{"big #1.pak"});
        }
    }
}

// A run killed with the new contents written beside a link's target, not yet in place, leaves
// its temporary file there and the kept copy the contents came from. The next run finishes
// the file from that copy without asking a mirror, and sweeps what was left beside the
// target, that file's copy of an older version too; the player's own files there stay.
TEST(LinkedGameFiles, WhatAKilledRunLeftBesideALinksTargetIsSweptByTheNextRun) {
    MirrorFixture mirrors(1);
    const testing::TemporaryDirectory otherDisk("lks-other-disk-");
    const testing::TemporaryDirectory work("lks-kill-");
    const std::string name = "data/huge pack.pak";
    // Does not compress: the copy is large enough to be kept beside the file while it arrives.
    const std::string contents =
        testing::incompressibleBytes((std::size_t{8} << 20) + (std::size_t{96} << 10), 77);
    const auto published = mirrors.publish(name, contents);
    const auto real = otherDisk / "huge pack.pak";
    writeFile(real, "the old version");
    const auto link = mirrors.game() / name;
    std::filesystem::create_directories(link.parent_path());
    std::filesystem::create_symlink(real, link);
    const std::string olderCopy = ".huge pack.pak.lkspart-" + std::string(16, 'e');
    writeFile(otherDisk / olderCopy, "an older version's part");
    writeFile(otherDisk / "notes.txt", "the player's own file");
    // Not ours to sweep: no game file of this run has that name.
    const std::string othersTemporary = ".notes.txt.lkstmp-0123456789ab";
    writeFile(otherDisk / othersTemporary, "another writer's");
    const Json manifest{
        {name,
         Json{{"hash", published.hash}, {"dl", name + ".bz2"}, {"compHash", published.compHash}}}};
    const auto mark = work / "mark.txt";
    const pid_t child = testing::spawnLogged(
        testing::patchRunChildArguments(LKS_SOAK_CHILD, mirrors, work.path(), manifest, "10000",
                                        moments::kCopyWritten),
        work / "child.log");
    for (int i = 0; i < 6000 && !std::filesystem::exists(mark); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const bool reached = std::filesystem::exists(mark);
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(reached) << "the child never reached the moment";
    ASSERT_EQ(readFile(real), "the old version");
    const auto leftovers = namesIn(otherDisk.path());
    EXPECT_EQ(std::count_if(leftovers.begin(), leftovers.end(),
                            [](const std::string& left) {
                                return left.rfind(".huge pack.pak.lkstmp-", 0) == 0;
                            }),
              1)
        << ::testing::PrintToString(leftovers);

    mirrors.server().clearRequests();
    setMirrorsForTesting(mirrors.mirrorUrls());
    setManifestForTesting(manifest);
    ScopedLineCapture lines;
    const PatchSummary summary = Patch(nullptr, nullptr);
    setManifestForTesting(std::nullopt);
    EXPECT_TRUE(summary.succeeded()) << notUpToDateLine(summary);
    EXPECT_TRUE(readFile(real) == contents);
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_TRUE(mirrors.server().requests().empty()) << "the kept copy was whole";
    EXPECT_EQ(namesIn(otherDisk.path()),
              (std::vector<std::string>{othersTemporary, "huge pack.pak", "notes.txt"}));
    EXPECT_EQ(namesIn(link.parent_path()), std::vector<std::string>{"huge pack.pak"});
}

} // namespace
} // namespace lks
