// ManagedFile::update against three local HTTPS mirrors.

#include <atomic>
#include <random>
#include <thread>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "capabilities.h"
#include "codec/bsdiff.h"
#include "codec/bsdiff_format.h"
#include "codec/bz2.h"
#include "codec/digest.h"
#include "config/settings.h"
#include "patcher/ManagedFile.h"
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

// The name sits in a subfolder, so the file's folder under the game directory is involved in every
// test.
constexpr const char* kName = "data/level1.pak";

// Builds the line expected when a mirror is rejected. Passing an empty failure gives the prefix
// that startsWith checks when any error text is allowed.
std::string mirrorLine(const std::string& mirror, const std::string& failure) {
    return "Mirror " + mirror + " failed integrity checks, removing... " + failure;
}

// compare on a text shorter than prefix does not return 0, so a shorter text simply fails the
// check.
bool startsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// The old contents are 300,000 bytes and the new 320,000, with new bytes 1000 to 5999 copied from
// old so the patch has a shared region. The fixture publishes the new file and an old-to-new
// patch, and patches maps the old file's SHA-1 to that patch's descriptor.
class UpdateTest : public ::testing::Test {
protected:
    UpdateTest() : oldContents(sampleBytes(300'000, 1)), newContents(sampleBytes(320'000, 2)) {
        newContents.replace(1000, 5000, oldContents.substr(1000, 5000));
        published = mirrors.publish(kName, newContents);
        patch =
            mirrors.publishPatch("data/level1.pak_old_to_new.patch.bin", oldContents, newContents);
        patches = Json::object();
        patches[sha1Hex(oldContents)] = patch;
    }

    // Each call builds a new ManagedFile pointing at the published hash, compressed hash and
    // compressed file name, so no state carries over between updates.
    ManagedFile file() {
        return ManagedFile(kName, mirrors.game().string(), published.hash, published.compHash,
                           std::string(kName) + ".bz2");
    }
    std::filesystem::path local() const { return mirrors.game() / kName; }
    void installOld() { writeFile(local(), oldContents); }
    std::string url(int index) { return mirrors.mirror(index).baseUrl(); }

    MirrorFixture mirrors;
    std::string oldContents;
    std::string newContents;
    testing::PublishedFile published;
    Json patch;
    Json patches;
    // Console lines captured for the expectations. Tests with several cases clear it before each
    // one.
    ScopedLineCapture lines;
};

TEST_F(UpdateTest, UpToDateFileMakesNoRequest) {
    writeFile(local(), newContents);
    file().update(mirrors.mirrorUrls(), &patches);
    EXPECT_EQ(lines.lines(), std::vector<std::string>{"File is up to date."});
    // An up-to-date file must be detected locally, without contacting any mirror.
    EXPECT_TRUE(mirrors.server().requests().empty());
}

TEST_F(UpdateTest, MissingFileIsDownloadedFreshWithoutConsultingPatches) {
    ManagedFile managed = file();
    // Checked before any update runs, so the missing-file route is tested with the folder already
    // in place.
    EXPECT_TRUE(std::filesystem::is_directory(mirrors.game() / "data"));
    managed.update(mirrors.mirrorUrls(), &patches);
    EXPECT_EQ(lines.lines(), std::vector<std::string>{"File did not exist, downloading fresh..."});
    EXPECT_EQ(readFile(local()), newContents);
    // Only the compressed copy is fetched from the first mirror; the patch is never requested.
    EXPECT_EQ(mirrors.requestedPaths(), std::vector<std::string>{"/mirror0/data/level1.pak.bz2"});
}

TEST_F(UpdateTest, PatchIsAppliedAndPermissionBitsKept) {
    installOld();
    std::filesystem::permissions(local(), std::filesystem::perms(0750));
    file().update(mirrors.mirrorUrls(), &patches);
    EXPECT_EQ(lines.lines(),
              (std::vector<std::string>{"Patch located! Patching...", "Patched file."}));
    EXPECT_EQ(readFile(local()), newContents);
    // The patched file keeps the 0750 mode the old file had.
    EXPECT_EQ(std::filesystem::status(local()).permissions(), std::filesystem::perms(0750));
    EXPECT_EQ(mirrors.requestedPaths(),
              std::vector<std::string>{"/mirror0/data/level1.pak_old_to_new.patch.bin"});
}

TEST_F(UpdateTest, NoPatchForThisVersionDownloadsFresh) {
    struct Case {
        const char* label;
        std::optional<Json> patches;
    };
    // Four ways of having no usable patch: no patch list at all, no entry for the old hash, an
    // empty descriptor, and a null descriptor. Each must lead to the same fresh download.
    const std::vector<Case> cases = {
        {"no patches member", std::nullopt},
        {"patches from other versions", Json{{std::string(40, 'a'), patch}}},
        {"empty descriptor", Json{{sha1Hex(oldContents), Json::object()}}},
        {"null descriptor", Json{{sha1Hex(oldContents), nullptr}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        installOld();
        lines.clear();
        // A case with no patch list is passed as a null pointer, the form update accepts for "no
        // patches member".
        file().update(mirrors.mirrorUrls(), c.patches ? &*c.patches : nullptr);
        EXPECT_EQ(lines.lines(), std::vector<std::string>{"No patch found! Downloading fresh..."});
        EXPECT_EQ(readFile(local()), newContents);
    }
}

TEST_F(UpdateTest, DescriptorWithMissingMemberFailsEveryMirrorWithoutARequest) {
    installOld();
    Json incomplete = patch;
    // Without compPatchHash the descriptor is rejected before any request. The expectations
    // require each of the three mirrors to fail in turn, no request at all, and the old file to be
    // kept.
    incomplete.erase("compPatchHash");
    const Json broken{{sha1Hex(oldContents), incomplete}};
    file().update(mirrors.mirrorUrls(), &broken);
    const std::string text = "Patch descriptor is not fully qualified; it has missing parameters";
    EXPECT_EQ(lines.lines(),
              (std::vector<std::string>{"Patch located! Patching...", mirrorLine(url(0), text),
                                        mirrorLine(url(1), text), mirrorLine(url(2), text),
                                        "Patching failed! Downloading fresh..."}));
    EXPECT_TRUE(mirrors.server().requests().empty());
    EXPECT_EQ(readFile(local()), oldContents);
}

TEST_F(UpdateTest, FirstMirrorMissingThePatchSecondServesIt) {
    installOld();
    // Any failure text is accepted for the first mirror. The patch must still come from the second
    // mirror and apply.
    mirrors.mirror(0).setFault("data/level1.pak_old_to_new.patch.bin", FileFault::NotFound);
    file().update(mirrors.mirrorUrls(), &patches);
    const auto got = lines.lines();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], "Patch located! Patching...");
    EXPECT_TRUE(startsWith(got[1], mirrorLine(url(0), ""))) << got[1];
    EXPECT_EQ(got[2], "Patched file.");
    EXPECT_EQ(readFile(local()), newContents);
}

TEST_F(UpdateTest, WrongPatchedHashFallsBackStartingAtThePatchesMirror) {
    installOld();
    // A patch that is served intact but leads to other contents.
    const Json wrong = mirrors.publishPatch("wrong.patch.bin", oldContents, newContents + "x");
    const Json wrongPatches{{sha1Hex(oldContents), wrong}};
    mirrors.mirror(0).setFault("wrong.patch.bin", FileFault::NotFound);
    file().update(mirrors.mirrorUrls(), &wrongPatches);
    const auto got = lines.lines();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], "Patch located! Patching...");
    EXPECT_TRUE(startsWith(got[1], mirrorLine(url(0), "")));
    EXPECT_EQ(got[2], "Patching failed! Downloading fresh...");
    EXPECT_EQ(readFile(local()), newContents);
    // Mirror 0 is not asked again after its NotFound. The fresh download starts at mirror 1, the
    // mirror that served the failed patch.
    EXPECT_EQ(mirrors.requestedPaths(),
              (std::vector<std::string>{"/mirror0/wrong.patch.bin", "/mirror1/wrong.patch.bin",
                                        "/mirror1/data/level1.pak.bz2"}));
}

TEST_F(UpdateTest, APatchClaimingMoreThanAnyDiskHoldsIsABadPatchNotAFullDisk) {
    // The header's new size says 2^62 bytes; the patch itself is served intact.
    std::string claim = bsdiffMake(oldContents, newContents);
    // Writes 2^62 at byte offset 24 of the patch, the header's new-size field according to the
    // comment above. The patch body is untouched.
    bsdiff_format::writeOffset(std::int64_t{1} << 62, claim.data() + 24);
    const Json descriptor = mirrors.publishPatchBytes("data/claim.patch.bin", claim);
    const Json claimPatches{{sha1Hex(oldContents), descriptor}};
    installOld();
    // update still returns true. Only the patch is abandoned: no mirror line appears, and the
    // fresh copy comes from mirror 0, the same mirror that served the patch.
    EXPECT_TRUE(file().update(mirrors.mirrorUrls(), &claimPatches));
    EXPECT_EQ(lines.lines(), (std::vector<std::string>{"Patch located! Patching...",
                                                       "Patching failed! Downloading fresh..."}));
    EXPECT_TRUE(readFile(local()) == newContents);
    EXPECT_EQ(mirrors.requestedPaths(), (std::vector<std::string>{"/mirror0/data/claim.patch.bin",
                                                                  "/mirror0/data/level1.pak.bz2"}));
    // The failed patch must leave no temporary file behind in the data folder.
    for (const auto& entry : std::filesystem::directory_iterator(mirrors.game() / "data")) {
        EXPECT_FALSE(isAtomicFileTemporaryName(entry.path().filename().string())) << entry.path();
    }
}

TEST_F(UpdateTest, BadFreshDownloadsFailTheirMirrorAndTheNextOneServes) {
    struct Case {
        FileFault fault;
        // An empty expectedText accepts any mirror-failure line, because short bodies, server
        // errors and stalls produce text from the HTTP client.
        std::string expectedText; // empty: any text from the HTTP client
    };
    const std::vector<Case> cases = {
        {FileFault::CorruptBytes,
         "Downloaded and compressed fresh file did not match compHash! This is not good!"},
        {FileFault::NoContentLength, "Reply has no Content-Length header"},
        {FileFault::ShortBody, ""},
        {FileFault::ServerError, ""},
        {FileFault::Stall, ""},
    };
    Timeouts shorter;
    // The stall limit is shortened to 1.5 s while the mirror stalls for 20 s, so the Stall case
    // fails on the timeout instead of waiting.
    shorter.downloadStall = std::chrono::milliseconds(1500);
    installTimeouts(shorter);
    mirrors.mirror(0).setStallDuration(std::chrono::seconds(20));
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.fault));
        installOld();
        lines.clear();
        // Faults are cleared before each case, so the mirror carries only the current fault.
        mirrors.mirror(0).clearFaults();
        mirrors.mirror(0).setFault(std::string(kName) + ".bz2", c.fault);
        file().update(mirrors.mirrorUrls(), nullptr);
        const auto got = lines.lines();
        // Exactly two lines: mirror 0's failure is reported and the next mirror serves the file
        // silently.
        ASSERT_EQ(got.size(), 2u) << ::testing::PrintToString(got);
        EXPECT_EQ(got[0], "No patch found! Downloading fresh...");
        if (c.expectedText.empty()) {
            EXPECT_TRUE(startsWith(got[1], mirrorLine(url(0), ""))) << got[1];
        } else {
            EXPECT_EQ(got[1], mirrorLine(url(0), c.expectedText));
        }
        EXPECT_EQ(readFile(local()), newContents);
    }
    // Puts back default timeouts so the shortened stall limit does not carry into later tests.
    installTimeouts({});
}

TEST_F(UpdateTest, ChecksAfterTheCompressedHashKeepTheirOrder) {
    installOld();
    const std::string notBzip2 = "this is not bzip2 data at all";
    mirrors.putOnMirrors("plain.bz2", notBzip2);
    const std::string otherContents = bz2Compress("other contents", 9);
    mirrors.putOnMirrors("other.bz2", otherContents);

    // Each file's compressed hash matches the bytes actually served, so both copies pass the
    // compressed check. They then fail later: one cannot be decoded, and the other decodes to the
    // wrong contents.
    ManagedFile undecodable(kName, mirrors.game().string(), published.hash, sha1Hex(notBzip2),
                            "plain.bz2");
    ManagedFile wrongContents(kName, mirrors.game().string(), published.hash,
                              sha1Hex(otherContents), "other.bz2");
    // With a single mirror, a failure leaves no mirror to fall back to, so the old file must
    // remain.
    const std::vector<std::string> one{url(0)};
    wrongContents.update(one, nullptr);
    EXPECT_EQ(lines.lines().back(),
              mirrorLine(url(0), "Downloaded and decompressed fresh file did not match hash! "
                                 "This is not good!"));
    lines.clear();
    undecodable.update(one, nullptr);
    EXPECT_TRUE(startsWith(lines.lines().back(), mirrorLine(url(0), "")));
    EXPECT_EQ(readFile(local()), oldContents);
    // The folder holds only the old file, so neither failure left a temporary file behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(mirrors.game() / "data"),
                            std::filesystem::directory_iterator()),
              1)
        << "no temporary file may stay behind";
}

// A copy that passed its checks but cannot be put in place is the player's disk, not the
// copy's fault: one line names the file and the reason, no mirror is blamed or asked again,
// and the file keeps what it had. Checked as a player, without root's right to write anything.
TEST_F(UpdateTest, AFileThatCannotBeWrittenIsNamedOnceAndNoMirrorIsAskedAgain) {
    const std::filesystem::path data = mirrors.game() / "data";
    std::filesystem::create_directories(data);
    // Each row sets whether the patch route is taken, whether the folder or the file is made
    // read-only, and the first line and single request expected.
    const struct {
        const char* what;
        bool byPatch;
        bool readOnlyFolder; // else a read-only game file
        std::string firstLine;
        std::string requested;
    } rows[] = {
        {"a read-only game file, downloaded fresh", false, false,
         "No patch found! Downloading fresh...", "/mirror0/data/level1.pak.bz2"},
        {"a read-only game file, patched", true, false, "Patch located! Patching...",
         "/mirror0/data/level1.pak_old_to_new.patch.bin"},
        {"a missing file in a read-only folder", false, true,
         "File did not exist, downloading fresh...", "/mirror0/data/level1.pak.bz2"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // The folder is made writable again before the file is removed and reinstalled, undoing
        // the previous read-only-folder row.
        std::filesystem::permissions(data, std::filesystem::perms(0755));
        std::filesystem::remove(local());
        if (!row.readOnlyFolder) {
            installOld();
            std::filesystem::permissions(local(), std::filesystem::perms(0444));
        } else {
            std::filesystem::permissions(data, std::filesystem::perms(0555));
        }
        lines.clear();
        mirrors.server().clearRequests();
        bool updated = true;
        {
            testing::WithoutPermissionOverride asPlayer;
            updated = file().update(mirrors.mirrorUrls(), row.byPatch ? &patches : nullptr);
        }
        std::filesystem::permissions(data, std::filesystem::perms(0755));
        EXPECT_FALSE(updated);
        const auto got = lines.lines();
        ASSERT_EQ(got.size(), 3u) << ::testing::PrintToString(got);
        EXPECT_EQ(got[0], row.firstLine);
        // An empty line separates the progress lines from the write failure.
        EXPECT_EQ(got[1], "");
        EXPECT_TRUE(startsWith(got[2], "Could not write data/level1.pak: Permission denied: '"))
            << got[2];
        // Exactly the one fetch that produced the copy: the failure is not blamed on a mirror, and
        // no other mirror is tried.
        EXPECT_EQ(mirrors.requestedPaths(), std::vector<std::string>{row.requested});
        if (row.readOnlyFolder) {
            EXPECT_FALSE(std::filesystem::exists(local()));
        } else {
            EXPECT_EQ(readFile(local()), oldContents);
        }
        // A read-only folder ends up empty, and a read-only file leaves only itself, so no
        // temporary file stays.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(data),
                                std::filesystem::directory_iterator()),
                  row.readOnlyFolder ? 0 : 1)
            << "no temporary file may stay behind";
    }
}

// A large copy is kept beside the game file while it arrives. Checked and whole, it stays
// there while the game file cannot be written, and the next run puts it in place without
// asking any mirror again.
TEST(UnwritableGameFile, AVerifiedKeptCopyStaysForTheNextRun) {
    // Two mirrors, and a name with spaces and '#', so the kept copy's name and the request path
    // must handle such characters.
    MirrorFixture mirrors(2);
    ScopedLineCapture lines;
    const std::string name = "data/big map #2.pak";
    // Bytes that do not compress: the copy is above the kept-copy size (8 MiB).
    std::mt19937_64 random(31);
    // 12 MiB of random bytes, truncated to char, compress poorly, so the copy exceeds the 8 MiB
    // kept-copy size.
    std::string contents(12 << 20, '\0');
    for (char& byte : contents) {
        byte = static_cast<char>(random());
    }
    const auto published = mirrors.publish(name, contents);
    const auto local = mirrors.game() / name;
    const std::string oldContents = "an older version";
    // Builds a new ManagedFile and updates it as a player, so each call is like a separate run of
    // the program.
    const auto update = [&] {
        ManagedFile file(name, mirrors.game().string(), published.hash, published.compHash,
                         name + ".bz2");
        testing::WithoutPermissionOverride asPlayer;
        return file.update(mirrors.mirrorUrls(), nullptr);
    };
    // Lists the kept partial copies beside the game file, recognised by ".lkspart-" in their
    // names.
    const auto keptCopies = [&] {
        std::vector<std::string> names;
        for (const auto& item : std::filesystem::directory_iterator(local.parent_path())) {
            if (item.path().filename().string().find(".lkspart-") != std::string::npos) {
                names.push_back(item.path().filename().string());
            }
        }
        return names;
    };
    writeFile(local, oldContents);
    std::filesystem::permissions(local, std::filesystem::perms(0444));
    // Recorded requests are not cleared between runs. A single path after the second run therefore
    // shows that run fetched nothing and reused the kept copy.
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        lines.clear();
        EXPECT_FALSE(update());
        const auto got = lines.lines();
        ASSERT_EQ(got.size(), 3u) << ::testing::PrintToString(got);
        EXPECT_EQ(got[0], "No patch found! Downloading fresh...");
        EXPECT_EQ(got[1], "");
        EXPECT_TRUE(startsWith(got[2], "Could not write " + name + ": Permission denied: '"))
            << got[2];
        EXPECT_EQ(readFile(local), oldContents);
        EXPECT_EQ(keptCopies().size(), 1u);
        // Fetched once, from the first mirror; the second run asks nobody.
        EXPECT_EQ(mirrors.requestedPaths(), std::vector<std::string>{"/mirror0/" + name + ".bz2"});
    }
    // Once the player lets the file be written, the kept copy goes in place.
    std::filesystem::permissions(local, std::filesystem::perms(0644));
    lines.clear();
    // With the file writable, the kept copy goes in place: no new request, and only the first
    // progress line is printed.
    EXPECT_TRUE(update());
    EXPECT_EQ(lines.lines(), std::vector<std::string>{"No patch found! Downloading fresh..."});
    EXPECT_TRUE(readFile(local) == contents);
    EXPECT_TRUE(keptCopies().empty());
    EXPECT_EQ(mirrors.requestedPaths().size(), 1u);
}

TEST_F(UpdateTest, MirrorUrlsGetTheirSlashAndEmptyEntriesFail) {
    std::string withoutSlash = url(1);
    withoutSlash.pop_back();
    // The empty mirror fails with its own line. The second URL gains a trailing slash, serves the
    // file and prints nothing more.
    file().update({"", withoutSlash}, nullptr);
    const auto got = lines.lines();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], "File did not exist, downloading fresh...");
    EXPECT_TRUE(startsWith(got[1], mirrorLine("", ""))) << got[1];
    EXPECT_EQ(readFile(local()), newContents);
    // A missing slash is appended, a URL that already has one is left as is, and an empty entry
    // stays empty.
    EXPECT_EQ(perFileMirrorList({"", "https://a/b", "https://a/c/"}),
              (std::vector<std::string>{"", "https://a/b/", "https://a/c/"}));
}

TEST_F(UpdateTest, MultiStreamCopyFromPbzip2IsAccepted) {
    const std::string big = sampleBytes(3'000'000, 7);
    writeFile(mirrors.mirrorRoot(0) / "big.bin", big);
    // pbzip2 with a 100k block size and two threads writes big.bin.bz2 as several concatenated
    // bzip2 streams, all of which must be decoded.
    ASSERT_EQ(
        testing::runCommand("pbzip2 -9 -b1 -p2 -f " + (mirrors.mirrorRoot(0) / "big.bin").string()),
        0);
    const std::string compressed = readFile(mirrors.mirrorRoot(0) / "big.bin.bz2");
    ManagedFile managed("big.bin", mirrors.game().string(), sha1Hex(big), sha1Hex(compressed),
                        "big.bin.bz2");
    managed.update({url(0)}, nullptr);
    EXPECT_EQ(lines.lines(), std::vector<std::string>{"File did not exist, downloading fresh..."});
    EXPECT_EQ(readFile(mirrors.game() / "big.bin"), big);
}

TEST_F(UpdateTest, PatchMadeByDebianBsdiffIsApplied) {
    installOld();
    const auto work = mirrors.mirrorRoot(0);
    writeFile(work / "old.bin", oldContents);
    writeFile(work / "new.bin", newContents);
    ASSERT_EQ(testing::runCommand("bsdiff " + (work / "old.bin").string() + " " +
                                  (work / "new.bin").string() + " " +
                                  (work / "tool.patch").string()),
              0);
    const std::string toolPatch = readFile(work / "tool.patch");
    const std::string compressed = bz2Compress(toolPatch, 9);
    mirrors.putOnMirrors("tool.patch.bin", compressed);
    // The descriptor is written by hand in the form the patcher reads: the file name, the hash of
    // the raw patch, and the hash of its compressed form.
    const Json toolPatches{{sha1Hex(oldContents), Json{{"filename", "tool.patch.bin"},
                                                       {"patchHash", sha1Hex(toolPatch)},
                                                       {"compPatchHash", sha1Hex(compressed)}}}};
    file().update(mirrors.mirrorUrls(), &toolPatches);
    EXPECT_EQ(lines.lines().back(), "Patched file.");
    EXPECT_EQ(readFile(local()), newContents);
}

TEST_F(UpdateTest, RefusalsAndUnreadableFilesReachTheCaller) {
    // Each refusal must carry its exact message and reach the caller as an exception; none is
    // turned into a console line.
    ManagedFile noLocation(kName, std::nullopt, published.hash);
    EXPECT_THROW(
        {
            try {
                noLocation.update(mirrors.mirrorUrls(), nullptr);
            } catch (const std::exception& failure) {
                EXPECT_STREQ(failure.what(),
                             "Cannot update a ManagedFile that has no filesystem location");
                throw;
            }
        },
        std::runtime_error);
    ManagedFile noHash(kName, mirrors.game().string());
    try {
        noHash.update(mirrors.mirrorUrls(), nullptr);
        ADD_FAILURE() << "expected a refusal";
    } catch (const std::exception& failure) {
        EXPECT_STREQ(failure.what(), "Cannot update a ManagedFile that doesn't know its hash");
    }
    // Making the game file's path a directory leaves it unreadable. The failure must come before
    // any request is made.
    std::filesystem::create_directories(local());
    EXPECT_ANY_THROW(file().update(mirrors.mirrorUrls(), nullptr));
    EXPECT_TRUE(mirrors.server().requests().empty());
}

// The largest file beside the game file while its download is under way: the decoded bytes
// written so far.
std::uintmax_t largestFileIn(const std::filesystem::path& directory) {
    // Uses error_code overloads so that a file disappearing during the scan does not throw. An
    // entry whose size cannot be read, such as a subfolder, leaves the maximum unchanged.
    std::uintmax_t largest = 0;
    std::error_code error;
    for (std::filesystem::directory_iterator it(directory, error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
        std::error_code sizeError;
        const std::uintmax_t size = std::filesystem::file_size(it->path(), sizeError);
        largest = sizeError ? largest : std::max(largest, size);
    }
    return largest;
}

// The read size seen in what a download does before its body is complete: the bytes received
// are decoded, and the result written beside the game file, a read at a time, a read being a
// hundredth of the declared length but at least 4096 bytes. The body begins with a little
// incompressible data and then a stream of zeros that decodes to 8 MiB; the server sends the
// first part and then nothing, so the zeros reach the disk only if that part holds a whole read.
TEST_F(UpdateTest, ReceivedBytesAreDecodedAReadAtATime) {
    constexpr std::uintmax_t kZeros = std::uintmax_t{8} << 20;
    // The second stream is 8 MiB of zeros, which compresses to very little, so the whole body
    // stays under 3800 bytes while decoding to 8 MiB.
    const std::string body =
        bz2Compress(sampleBytes(2500, 7), 9) + bz2Compress(std::string(kZeros, '\0'), 9);
    ASSERT_LT(body.size(), 3800u) << "the zeros must end before the smallest read";
    struct Case {
        std::size_t declaredLength;
        std::size_t sent;
        bool decoded;
    };
    // The read size is max(declared / 100, 4096). A 100,000-byte declaration gives 4096, so 3900
    // bytes sent fall short and 4300 complete a read. A 1,000,000-byte declaration gives 10,000,
    // so 9000 bytes fall short and 10,300 complete one.
    const std::vector<Case> cases = {
        {100'000, 3'900, false},   // a read is 4096 bytes, not 1000
        {100'000, 4'300, true},    // ... and no more
        {1'000'000, 9'000, false}, // a read is 10,000 bytes, not 4096
        {1'000'000, 10'300, true}, // ... and no more
    };
    const std::filesystem::path directory = local().parent_path();
    for (const Case& row : cases) {
        SCOPED_TRACE(::testing::Message()
                     << row.declaredLength << " declared, " << row.sent << " sent");
        // Then the beginning of a third stream, which the decoder waits to see completed.
        const std::string third = bz2Compress(sampleBytes(20'000, 8), 9);
        // Tops the body up to exactly row.sent bytes with the start of a third stream that never
        // finishes. For example, a 3700-byte body and 4300 sent take 600 bytes of it.
        std::string firstPart = body + third.substr(0, row.sent - body.size());
        mirrors.server().reply("/held/copy.bz2",
                               testing::Reply::stallInBody(std::move(firstPart), row.declaredLength,
                                                           std::chrono::seconds(3)));
        const std::size_t requestsBefore = mirrors.server().requestCount("/held/copy.bz2");
        std::atomic<bool> done{false};
        std::thread download([&] {
            // No compressed hash is given, so the check that needs the whole copy does not get in
            // the way of watching the partial decode.
            ManagedFile managed(kName, mirrors.game().string(), published.hash, std::nullopt,
                                "copy.bz2");
            managed.update({mirrors.server().url("/held/")}, nullptr);
            done = true;
        });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        bool sawZeros = false;
        bool requested = false;
        std::chrono::steady_clock::time_point requestSeen;
        while (!done && !sawZeros && std::chrono::steady_clock::now() < deadline) {
            if (!requested && mirrors.server().requestCount("/held/copy.bz2") > requestsBefore) {
                requested = true;
                requestSeen = std::chrono::steady_clock::now();
            }
            // Allows a 1 MiB margin: a file of at least 7 MiB beside the game file shows that the
            // zeros were decoded.
            sawZeros = largestFileIn(directory) >= kZeros - (std::uintmax_t{1} << 20);
            // Bytes that are not decoded a second after the part was sent are waiting for the
            // rest of their read.
            if (requested && !row.decoded &&
                std::chrono::steady_clock::now() - requestSeen > std::chrono::seconds(1)) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // Waits for the download to end, which happens after the server's 3-second stall, so the
        // next row starts with no download running.
        download.join();
        EXPECT_TRUE(requested);
        EXPECT_EQ(sawZeros, row.decoded);
        EXPECT_FALSE(std::filesystem::exists(local())) << "the copy never completed";
    }
}

} // namespace
} // namespace lks
