// What a player's disk and file names do to a download: names that need escaping in a URL, a
// temporary file that cannot be made, a full disk, and a bad mirror's bzip2 bomb.

#include <algorithm>
#include <atomic>
#include <mutex>
#include <random>
#include <thread>

#include <gtest/gtest.h>
#include <sys/mount.h>

#include "capabilities.h"
#include "codec/bz2.h"
#include "codec/digest.h"
#include "config/settings.h"
#include "patcher/ManagedFile.h"
#include "patcher/Patcher.h"
#include "patcher/diskguard.h"
#include "patcher/freshcopysink.h"
#include "patcher_fixture.h"
#include "platform/atomicfile.h"
#include "platform/console.h"
#include "support/lone_marker.h"

namespace lks {
namespace {

using testing::MirrorFixture;
using testing::readFile;
using testing::sampleBytes;
using testing::writeFile;

// A tmpfs of the given size mounted over a temporary directory for the test's lifetime, so a
// full disk is a real full disk. Needs the right to mount (root, as the test command runs).
class SmallFileSystem {
public:
    explicit SmallFileSystem(std::size_t bytes) {
        const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
        mounted_ = ::mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, options.c_str()) == 0;
    }
    ~SmallFileSystem() {
        if (mounted_) {
            ::umount2(dir_.path().c_str(), MNT_DETACH);
        }
    }
    SmallFileSystem(const SmallFileSystem&) = delete;
    SmallFileSystem& operator=(const SmallFileSystem&) = delete;

    bool mounted() const { return mounted_; }
    const std::filesystem::path& path() const { return dir_.path(); }
    std::uintmax_t available() const { return std::filesystem::space(dir_.path()).available; }

private:
    testing::TemporaryDirectory dir_{"lks-small-fs-"};
    bool mounted_ = false;
};

// The least free space a disk had while it was watched, sampled every 200 µs from a thread of
// its own.
class LeastFreeWatcher {
public:
    explicit LeastFreeWatcher(const SmallFileSystem& disk)
        : leastFree_(disk.available()), thread_([this, &disk] {
              while (!done_) {
                  leastFree_ = std::min<std::uintmax_t>(leastFree_, disk.available());
                  std::this_thread::sleep_for(std::chrono::microseconds(200));
              }
          }) {}
    ~LeastFreeWatcher() { stop(); }
    LeastFreeWatcher(const LeastFreeWatcher&) = delete;
    LeastFreeWatcher& operator=(const LeastFreeWatcher&) = delete;

    // Stops watching; the least free space seen.
    std::uintmax_t stop() {
        done_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
        return leastFree_;
    }

private:
    std::atomic<bool> done_{false};
    std::atomic<std::uintmax_t> leastFree_;
    std::thread thread_;
};

std::vector<std::string> temporaryFilesIn(const std::filesystem::path& directory) {
    std::vector<std::string> names;
    for (const auto& item : std::filesystem::directory_iterator(directory)) {
        if (isAtomicFileTemporaryName(item.path().filename().string())) {
            names.push_back(item.path().filename().string());
        }
    }
    return names;
}

TEST(OddNames, InstallAndPatchFilesWhoseNamesNeedEscapingInAUrl) {
    MirrorFixture mirrors;
    ScopedLineCapture lines;
    // The manifest keeps names as they are on disk; only the request escapes them.
    const std::vector<std::string> names = {"maps/with space.pak", "sounds/#1 theme.ogg",
                                            "100% done?.txt", "données/forêt ñ.dat",
                                            "plus+and&amp=.bin"};
    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::string& name = names[i];
        const std::string contents = sampleBytes(20'000 + i, static_cast<unsigned>(i));
        const auto published = mirrors.publish(name, contents);
        ManagedFile fresh(name, mirrors.game().string(), published.hash, published.compHash,
                          name + ".bz2");
        EXPECT_TRUE(fresh.update(mirrors.mirrorUrls())) << name;
        EXPECT_EQ(readFile(mirrors.game() / name), contents) << name;

        // The same name patched from an older version, the patch named after the file.
        const std::string newer = contents + "and a little more";
        const auto republished = mirrors.publish(name, newer);
        Json patches = Json::object();
        patches[sha1Hex(contents)] =
            mirrors.publishPatch(name + "_old_to_new.patch.bin", contents, newer);
        ManagedFile patched(name, mirrors.game().string(), republished.hash, republished.compHash,
                            name + ".bz2");
        EXPECT_TRUE(patched.update(mirrors.mirrorUrls(), &patches)) << name;
        EXPECT_EQ(readFile(mirrors.game() / name), newer) << name;
    }
    // A manifest whose "dl" and patch "filename" are already encoded names the same files:
    // they are sent as they are, not encoded twice ("%2520").
    {
        const std::string name = "maps/pre encoded #2.pak";
        const std::string contents = sampleBytes(30'000, 17);
        const auto published = mirrors.publish(name, contents);
        ManagedFile fresh(name, mirrors.game().string(), published.hash, published.compHash,
                          "maps/pre%20encoded%20%232.pak.bz2");
        EXPECT_TRUE(fresh.update(mirrors.mirrorUrls()));
        EXPECT_EQ(readFile(mirrors.game() / name), contents);

        const std::string newer = contents + "patched";
        const auto republished = mirrors.publish(name, newer);
        Json patches = Json::object();
        Json descriptor = mirrors.publishPatch(name + ".patch.bin", contents, newer);
        descriptor["filename"] = "maps/pre%20encoded%20%232.pak.patch.bin";
        patches[sha1Hex(contents)] = descriptor;
        ManagedFile patched(name, mirrors.game().string(), republished.hash, republished.compHash,
                            "maps/pre%20encoded%20%232.pak.bz2");
        EXPECT_TRUE(patched.update(mirrors.mirrorUrls(), &patches));
        EXPECT_EQ(readFile(mirrors.game() / name), newer);
    }
    for (const std::string& line : lines.lines()) {
        EXPECT_EQ(line.find("failed integrity checks"), std::string::npos) << line;
    }
    const std::vector<std::string> paths = mirrors.requestedPaths();
    EXPECT_NE(std::find(paths.begin(), paths.end(), "/mirror0/100% done?.txt.bz2"), paths.end());
    EXPECT_NE(std::find(paths.begin(), paths.end(), "/mirror0/maps/pre encoded #2.pak.patch.bin"),
              paths.end());
}

TEST(AtomicFileFaults, AFailedOpenIsFinalAndNothingEmptyIsPutInPlace) {
    testing::TemporaryDirectory dir;
    const auto target = dir / "game.pak";
    writeFile(target, "the old contents");
    AtomicFile file(target);
    {
        testing::WithoutPermissionOverride asPlayer;
        std::filesystem::permissions(dir.path(), std::filesystem::perms(0555));
        EXPECT_FALSE(file.open());
        std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));
    }
    ASSERT_TRUE(file.openError().has_value());
    // The directory is writable again, but the contents written since went nowhere.
    EXPECT_THROW(file.write("new contents"), std::runtime_error);
    EXPECT_FALSE(file.open());
    EXPECT_THROW(file.commit(), std::runtime_error);
    EXPECT_EQ(readFile(target), "the old contents");
    EXPECT_TRUE(temporaryFilesIn(dir.path()).empty());
}

TEST(AtomicFileFaults, AFullDiskFailsTheWriteAndKeepsTheOldFile) {
    SmallFileSystem disk(1 << 20);
    if (!disk.mounted()) {
        GTEST_SKIP() << "cannot mount a tmpfs here";
    }
    const auto target = disk.path() / "game.pak";
    writeFile(target, "the old contents");
    {
        AtomicFile file(target);
        ASSERT_TRUE(file.open());
        const std::string piece(256 * 1024, 'x');
        EXPECT_THROW(
            {
                for (int i = 0; i < 8; ++i) {
                    file.write(piece);
                }
                file.commit();
            },
            std::exception);
        EXPECT_THROW(file.commit(), std::exception);
    }
    EXPECT_EQ(readFile(target), "the old contents");
    EXPECT_TRUE(temporaryFilesIn(disk.path()).empty());
}

TEST(AtomicFileModes, ReplacementKeepsTheTargetsBitsUnlessAskedToReplaceThem) {
    testing::TemporaryDirectory dir;
    const auto target = dir / "engine";
    writeFile(target, "old");
    std::filesystem::permissions(target, std::filesystem::perms(0751));
    writeFileAtomically(target, "new");
    EXPECT_EQ(std::filesystem::status(target).permissions(), std::filesystem::perms(0751));
    const auto ownerOnly = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;
    writeFileAtomically(target, "newer", {ownerOnly, true});
    EXPECT_EQ(std::filesystem::status(target).permissions(), ownerOnly);
    writeFileAtomically(dir / "fresh", "x", {ownerOnly, false});
    EXPECT_EQ(std::filesystem::status(dir / "fresh").permissions(), ownerOnly);
    EXPECT_EQ(readFile(target), "newer");
}

class FreshDownloadOnASmallDisk : public ::testing::Test {
protected:
    FreshDownloadOnASmallDisk() : mirrors(1) {}

    MirrorFixture mirrors;
    SmallFileSystem disk{32 << 20};
    ScopedLineCapture lines;
};

TEST_F(FreshDownloadOnASmallDisk, ABzip2BombIsStoppedBeforeTheDiskIsFull) {
    if (!disk.mounted()) {
        GTEST_SKIP() << "cannot mount a tmpfs here";
    }
    // A few kilobytes that decode to 256 MiB of zeros, eight times the file system.
    const std::string bomb = bz2Compress(std::string(std::size_t{256} << 20, '\0'), 9);
    ASSERT_LT(bomb.size(), 1u << 20);
    mirrors.putOnMirrors("bomb.bin.bz2", bomb);
    const std::uintmax_t before = disk.available();

    ManagedFile file("bomb.bin", disk.path().string(), std::string(40, '0'), sha1Hex(bomb),
                     "bomb.bin.bz2");
    EXPECT_FALSE(file.update(mirrors.mirrorUrls()));
    const auto got = lines.lines();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_NE(got[1].find("Not enough free disk space"), std::string::npos) << got[1];
    EXPECT_FALSE(std::filesystem::exists(disk.path() / "bomb.bin"));
    EXPECT_TRUE(temporaryFilesIn(disk.path()).empty());
    EXPECT_EQ(disk.available(), before);

    // A genuine file still fits afterwards.
    const std::string contents = sampleBytes(4 << 20, 7);
    const auto published = mirrors.publish("real.bin", contents);
    ManagedFile real("real.bin", disk.path().string(), published.hash, published.compHash,
                     "real.bin.bz2");
    EXPECT_TRUE(real.update(mirrors.mirrorUrls()));
    EXPECT_EQ(readFile(disk.path() / "real.bin"), contents);
}

TEST(DiskSpaceGuard, TheMarginAndWhatAFileMustLeaveFree) {
    struct Row {
        std::uint64_t capacity;
        std::uint64_t freeAtStart;
        std::uint64_t margin;
        std::uint64_t reserve;
    };
    const Row rows[] = {
        {0, 0, 0, 0},
        {16'777'216, 3'145'728, 838'860, 838'860}, // 16 MiB, room above the margin
        {16'777'216, 838'860, 838'860, 838'860},   // exactly at the margin
        {16'777'216, 614'400, 838'860, 307'200},   // already past it: half of the rest
        {10'737'418'240, 5'000'000'000, 536'870'912, 536'870'912},     // 10 GiB
        {21'474'836'480, 9'000'000'000, 1'073'741'824, 1'073'741'824}, // 20 GiB: the cap
        {1'099'511'627'776, 100'000'000, 1'073'741'824, 50'000'000},   // 1 TiB, nearly full
    };
    for (const Row& row : rows) {
        EXPECT_EQ(DiskSpaceGuard::marginFor(row.capacity), row.margin) << row.capacity;
        EXPECT_EQ(DiskSpaceGuard::reserveFor(row.capacity, row.freeAtStart), row.reserve)
            << row.capacity << " " << row.freeAtStart;
    }
    EXPECT_EQ(diskShortageLine("maps/a b.pak", {2'621'440, 614'400}),
              "Not enough free disk space for maps/a b.pak: needs 2.5 MiB, free 600.0 KiB");
    EXPECT_EQ(diskShortageLine("x", {3'221'225'472, 1000}),
              "Not enough free disk space for x: needs 3.0 GiB, free 1000 bytes");
}

// Bytes that do not compress, so a file takes on disk what it says.
std::string randomBytes(std::size_t size, unsigned seed) {
    std::mt19937 engine(seed);
    std::string bytes(size, '\0');
    for (char& byte : bytes) {
        byte = static_cast<char>(engine());
    }
    return bytes;
}

// A patch run on a small file system that the player has filled: a file is refused only
// when it would take the disk past what it must leave free, and then the disk is named once,
// for that file, and no mirror is blamed or asked again.
class FullDisk : public ::testing::Test {
protected:
    FullDisk() : mirrors(2), previous_(settings()) {
        setMirrorsForTesting(mirrors.mirrorUrls());
        Settings onDisk = previous_;
        onDisk.PatcherBaseDir = disk.path().string();
        onDisk.installDirectory = disk.path().string();
        installSettings(onDisk);
    }
    ~FullDisk() override {
        installSettings(previous_);
        setManifestForTesting(std::nullopt);
    }

    // Fills the disk until `bytes` stay free (to a page).
    void leaveFree(std::uint64_t bytes) {
        const auto filler = disk.path() / "player's other things";
        std::filesystem::remove(filler);
        const std::uint64_t available = disk.available();
        ASSERT_GT(available, bytes);
        writeFile(filler, std::string(available - bytes, 'x'));
    }

    MirrorFixture mirrors;
    SmallFileSystem disk{16 << 20}; // a margin of 819 KiB
    ScopedLineCapture lines;

private:
    Settings previous_;
};

TEST_F(FullDisk, OnlyAFileThatWouldCrossTheMarginIsRefusedAndNoMirrorIsBlamed) {
    if (!disk.mounted()) {
        GTEST_SKIP() << "cannot mount a tmpfs here";
    }
    constexpr std::uint64_t kKiB = 1024;
    struct Row {
        const char* what;
        std::uint64_t freeSpace;
        std::size_t size;
        bool byPatch;
        bool installs;
    };
    const Row rows[] = {
        {"a small file on a disk already past the margin", 600 * kKiB, 40'000, false, true},
        {"a file that would take over half of what is left there", 600 * kKiB, 400 * kKiB, false,
         false},
        {"a file that leaves the margin free", 3072 * kKiB, 2048 * kKiB, false, true},
        {"a file that would cross the margin", 3072 * kKiB, 2560 * kKiB, false, false},
        {"a patch whose result leaves the margin free", 3072 * kKiB, 2048 * kKiB, true, true},
        {"a patch whose result would cross the margin", 3072 * kKiB, 2560 * kKiB, true, false},
        {"a patch whose result does not fit at all", 600 * kKiB, 2048 * kKiB, true, false},
    };
    unsigned seed = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const std::string name = "data/file " + std::to_string(++seed) + ".bin";
        const std::string contents = randomBytes(row.size, seed);
        const auto published = mirrors.publish(name, contents);
        Json entry = {
            {"hash", published.hash}, {"dl", name + ".bz2"}, {"compHash", published.compHash}};
        const std::string oldContents = randomBytes(10'000, seed + 100);
        if (row.byPatch) {
            writeFile(disk.path() / name, oldContents);
            entry["patches"] = {{sha1Hex(oldContents),
                                 mirrors.publishPatch(name + ".patch", oldContents, contents)}};
        }
        leaveFree(row.freeSpace);
        setManifestForTesting(Json{{name, entry}});
        lines.clear();
        const std::size_t requestsBefore = mirrors.requestedPaths().size();

        const PatchSummary summary = Patch(nullptr, nullptr);

        const std::vector<std::string> got = lines.lines();
        for (const std::string& line : got) {
            EXPECT_EQ(line.find("failed integrity checks"), std::string::npos) << line;
            EXPECT_EQ(line.find("Patching failed"), std::string::npos) << line;
        }
        const auto shortageLines =
            std::count_if(got.begin(), got.end(), [&](const std::string& line) {
                return line.rfind("Not enough free disk space for " + name + ": needs ", 0) == 0 &&
                       line.find(", free ") != std::string::npos;
            });
        std::vector<std::string> requested = mirrors.requestedPaths();
        requested.erase(requested.begin(),
                        requested.begin() + static_cast<std::ptrdiff_t>(requestsBefore));
        if (row.installs) {
            EXPECT_TRUE(summary.succeeded()) << notUpToDateLine(summary);
            EXPECT_EQ(shortageLines, 0);
            EXPECT_TRUE(readFile(disk.path() / name) == contents);
        } else {
            EXPECT_EQ(summary.notUpToDate, std::vector<std::string>{name});
            EXPECT_NE(notUpToDateLine(summary).find(name), std::string::npos);
            EXPECT_EQ(shortageLines, 1) << ::testing::PrintToString(got);
            if (row.byPatch) {
                EXPECT_TRUE(readFile(disk.path() / name) == oldContents);
                // The fresh copy would need the same room: it is not fetched.
                EXPECT_EQ(requested, std::vector<std::string>{"/mirror0/" + name + ".patch"});
            } else {
                EXPECT_FALSE(std::filesystem::exists(disk.path() / name));
                EXPECT_EQ(requested, std::vector<std::string>{"/mirror0/" + name + ".bz2"});
            }
        }
        EXPECT_TRUE(temporaryFilesIn(disk.path() / "data").empty());
        std::filesystem::remove(disk.path() / name);
    }
}

// A mirror that answers a large copy with bytes that do not decode, declaring a length far
// beyond what we want to read: the transfer ends at the first block that shows the fault, the
// mirror is struck as for a bad hash, and the next mirror serves the file. The mirror counts
// what it handed its connections, through a small send buffer, so what the launcher did not
// read stays with the mirror.
TEST(HostileMirror, AnAnswerThatDoesNotDecodeIsStoppedAtItsFirstFault) {
    const struct {
        const char* what;
        std::uint64_t declared;
        std::uint64_t mostWritten;
    } rows[] = {
        // Kept beside the game file while it arrives, decoded on one thread.
        {"12 MiB declared", std::uint64_t{12} << 20, std::uint64_t{4} << 20},
        // Decoded on two threads in batches of 8 MiB: one batch, and what the transfer
        // engine reads ahead (2 MiB), at most.
        {"200 MiB declared", std::uint64_t{200} << 20, std::uint64_t{16} << 20},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        testing::ServerOptions options;
        options.sendBufferBytes = 64 << 10;
        MirrorFixture mirrors(2, options);
        ScopedLineCapture lines;
        const std::string name = "data/terrain #1.pak";
        const std::string contents = sampleBytes(300'000, 41);
        const auto published = mirrors.publish(name, contents);
        std::atomic<std::uint64_t> written{0};
        mirrors.server().onGet("/mirror0/" + name + ".bz2", [&](const testing::RecordedRequest&) {
            return testing::Reply::generated(
                row.declared, [&](std::uint64_t offset, std::size_t size) {
                    written = std::max<std::uint64_t>(written, offset + size);
                    return testing::loneMarkerBytes(offset, size);
                });
        });

        ManagedFile file(name, mirrors.game().string(), published.hash, published.compHash,
                         name + ".bz2");
        EXPECT_TRUE(file.update(mirrors.mirrorUrls()));

        EXPECT_TRUE(readFile(mirrors.game() / name) == contents);
        const auto got = lines.lines();
        ASSERT_EQ(got.size(), 2u) << ::testing::PrintToString(got);
        EXPECT_EQ(got[1], "Mirror " + mirrors.mirror(0).baseUrl() +
                              " failed integrity checks, removing... bzip2 data is corrupted "
                              "(block or checksum error)");
        EXPECT_LE(written.load(), row.mostWritten) << "of " << row.declared;
        EXPECT_EQ(
            mirrors.requestedPaths(),
            (std::vector<std::string>{"/mirror0/" + name + ".bz2", "/mirror1/" + name + ".bz2"}));
        // Nothing of the bad answer stays beside the file.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(mirrors.game() / "data"),
                                std::filesystem::directory_iterator()),
                  1);
    }
}

// The compressed bytes of a large copy are kept beside the game file while it arrives. They
// take the disk as the decoded contents do, under the same guard: a copy that together with
// its contents does not fit is the player's disk to free, with the usual line, no mirror is
// blamed, nothing is left behind, and the disk never fills up meanwhile (watched from outside
// while the copy arrives).
TEST(KeptCopyOnASmallDisk, TheKeptBytesCountAgainstTheDiskGuard) {
    const struct {
        const char* what;
        std::size_t disk;
        std::size_t size;
    } rows[] = {
        {"decoded on one thread", std::size_t{16} << 20, std::size_t{12} << 20},
        {"decoded on two threads", std::size_t{32} << 20, std::size_t{20} << 20},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        SmallFileSystem disk(row.disk);
        if (!disk.mounted()) {
            GTEST_SKIP() << "cannot mount a tmpfs here";
        }
        MirrorFixture mirrors(2);
        ScopedLineCapture lines;
        const std::string name = "big file.pak";
        const std::string contents = randomBytes(row.size, 51);
        const auto published = mirrors.publish(name, contents);
        ASSERT_GE(std::filesystem::file_size(mirrors.mirrorRoot(0) / (name + ".bz2")),
                  std::uintmax_t{8} << 20);
        const std::uintmax_t before = disk.available();

        LeastFreeWatcher watcher(disk);
        ManagedFile file(name, disk.path().string(), published.hash, published.compHash,
                         name + ".bz2");
        const bool updated = file.update(mirrors.mirrorUrls());
        const std::uintmax_t leastFree = watcher.stop();

        EXPECT_FALSE(updated);
        const auto got = lines.lines();
        ASSERT_EQ(got.size(), 2u) << ::testing::PrintToString(got);
        EXPECT_EQ(got[0], "File did not exist, downloading fresh...");
        EXPECT_EQ(got[1].rfind("Not enough free disk space for " + name + ": needs ", 0), 0u)
            << got[1];
        EXPECT_EQ(mirrors.requestedPaths(), std::vector<std::string>{"/mirror0/" + name + ".bz2"});
        // What the file must leave free (5 % of the disk) was never touched.
        EXPECT_GE(leastFree, DiskSpaceGuard::marginFor(row.disk) - (64 << 10))
            << "least free " << leastFree << " of " << before;
        EXPECT_TRUE(std::filesystem::is_empty(disk.path()));
        EXPECT_EQ(disk.available(), before);
    }
}

// A game file that is a link is written beside the file it leads to, so the guard weighs
// that disk: a small disk behind the link is never filled, whether the copy comes whole or by
// patch, and a nearly full game folder does not refuse a file whose link leads to a disk with
// room. Each disk is watched from outside while the file arrives.
TEST(LinkedFileOnAnotherDisk, TheGuardWeighsTheDiskTheLinkLeadsTo) {
    const struct {
        const char* what;
        bool gameOnSmallDisk; // else the link's target is on it
        bool byPatch;
        std::size_t size;
        bool installs;
    } rows[] = {
        {"a whole copy, the link leading onto a small disk", false, false, 10 << 20, false},
        {"a patch, the link leading onto a small disk", false, true, 10 << 20, false},
        {"a whole copy, the game folder on a nearly full disk", true, false, 4 << 20, true},
        {"a patch, the game folder on a nearly full disk", true, true, 4 << 20, true},
    };
    unsigned seed = 60;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        SmallFileSystem disk(8 << 20);
        if (!disk.mounted()) {
            GTEST_SKIP() << "cannot mount a tmpfs here";
        }
        MirrorFixture mirrors(1);
        const testing::TemporaryDirectory largeDisk("lks-large-disk-");
        const std::filesystem::path game = row.gameOnSmallDisk ? disk.path() : mirrors.game();
        const std::filesystem::path targets = row.gameOnSmallDisk ? largeDisk.path() : disk.path();
        const std::string name = "data/linked #" + std::to_string(++seed) + ".pak";
        const std::string contents = randomBytes(row.size, seed);
        const std::string oldContents = randomBytes(10'000, seed + 100);
        const auto published = mirrors.publish(name, contents);
        Json patches = Json::object();
        if (row.byPatch) {
            patches[sha1Hex(oldContents)] =
                mirrors.publishPatch("linked.patch", oldContents, contents);
        }
        const auto real = targets / "linked.pak";
        writeFile(real, oldContents);
        const auto link = game / name;
        std::filesystem::create_directories(link.parent_path());
        std::filesystem::create_symlink(real, link);
        if (row.gameOnSmallDisk) {
            // The player's other things leave 256 KiB, far less than the file.
            writeFile(disk.path() / "player's other things",
                      std::string(disk.available() - (256 << 10), 'x'));
        }
        const std::uintmax_t before = disk.available();

        LeastFreeWatcher watcher(disk);
        ScopedLineCapture lines;
        ManagedFile file(name, game.string(), published.hash, published.compHash, name + ".bz2");
        const bool updated = file.update(mirrors.mirrorUrls(), &patches);
        const std::uintmax_t leastFree = watcher.stop();

        EXPECT_EQ(updated, row.installs);
        const auto got = lines.lines();
        for (const std::string& line : got) {
            EXPECT_EQ(line.find("failed integrity checks"), std::string::npos) << line;
            EXPECT_EQ(line.find("Could not write"), std::string::npos) << line;
        }
        EXPECT_TRUE(std::filesystem::is_symlink(link));
        if (row.installs) {
            EXPECT_TRUE(readFile(real) == contents);
            EXPECT_EQ(disk.available(), before);
        } else {
            ASSERT_FALSE(got.empty());
            EXPECT_EQ(got.back().rfind("Not enough free disk space for " + name + ": needs ", 0),
                      0u)
                << ::testing::PrintToString(got);
            EXPECT_TRUE(readFile(real) == oldContents);
            // What the file must leave free (5 % of the disk) was never touched.
            EXPECT_GE(leastFree, DiskSpaceGuard::marginFor(8 << 20) - (64 << 10))
                << "least free " << leastFree << " of " << before;
            EXPECT_EQ(disk.available(), before);
        }
        // Nothing is left beside the target or the link.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(targets),
                                std::filesystem::directory_iterator()),
                  1);
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(link.parent_path()),
                                std::filesystem::directory_iterator()),
                  1);
    }
}

} // namespace
} // namespace lks
