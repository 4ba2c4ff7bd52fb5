// What a player's disk and file names do to a download: names that need escaping in a URL, a
// temporary file that cannot be made, a full disk, and a bad mirror's bzip2 bomb.

#include <gtest/gtest.h>
#include <sys/mount.h>

#include "capabilities.h"
#include "patcher/ManagedFile.h"
#include "patcher/diskguard.h"
#include "patcher/freshcopysink.h"
#include "patcher_fixture.h"
#include "platform/atomicfile.h"
#include "platform/bz2.h"
#include "platform/console.h"
#include "platform/digest.h"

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

TEST(DiskSpaceGuard, MarginIsFivePercentUpToOneGibibyte) {
    EXPECT_EQ(DiskSpaceGuard::marginFor(std::uint64_t{32} << 20), (std::uint64_t{32} << 20) / 20);
    EXPECT_EQ(DiskSpaceGuard::marginFor(std::uint64_t{10} << 30), std::uint64_t{512} << 20);
    EXPECT_EQ(DiskSpaceGuard::marginFor(std::uint64_t{1} << 40), std::uint64_t{1} << 30);
}

} // namespace
} // namespace lks
