// One game file of 2.25 GiB patched by a launcher process of its own, with control triples
// whose lengths, positions and seeks pass 2^31: the result is right, and the process's peak
// memory, read from outside, is about that of the same process when there is nothing to patch.
// The old file is sparse; the patch is built by hand, with its diff block made of one
// compressed stream of zeros repeated, so the test costs a few seconds of set-up and the
// written file, not a diff of gigabytes.

#include <cstdint>
#include <fstream>
#include <iostream>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "codec/bsdiff_format.h"
#include "codec/bz2.h"
#include "codec/digest.h"
#include "patcher_fixture.h"
#include "platform/readonlyfile.h"
#include "support/test_pki.h"

namespace lks {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::writeFile;

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
constexpr std::uint64_t kOldSize = 2304 * kMiB; // 2.25 GiB
constexpr std::uint64_t kZeroStream = 64 * kMiB;
constexpr std::int64_t kTwo31 = std::int64_t{1} << 31;

std::string encodeTriple(std::int64_t add, std::int64_t copy, std::int64_t seek) {
    std::string bytes(24, '\0');
    bsdiff_format::writeOffset(add, bytes.data());
    bsdiff_format::writeOffset(copy, bytes.data() + 8);
    bsdiff_format::writeOffset(seek, bytes.data() + 16);
    return bytes;
}

// SHA-1 of the byte ranges of a file and strings, in order, read in pieces.
class PieceHasher {
public:
    void addFile(const fs::path& path, std::uint64_t from, std::uint64_t to) {
        ReadOnlyFile file;
        ASSERT_TRUE(file.open(path));
        std::string buffer(4 * kMiB, '\0');
        for (std::uint64_t at = from; at < to;) {
            const auto count =
                static_cast<std::size_t>(std::min<std::uint64_t>(to - at, buffer.size()));
            file.readAt(at, buffer.data(), count);
            digest_.update(buffer.data(), count);
            at += count;
        }
    }
    void addBytes(const std::string& bytes) { digest_.update(bytes.data(), bytes.size()); }
    std::string hex() { return digest_.hexDigest(); }

private:
    Sha1 digest_;
};

// Peak resident memory in KiB of one run of the update child, as the kernel kept it.
std::uint64_t peakOfChild(const std::vector<std::string>& arguments, const fs::path& work,
                          std::string& output) {
    std::string command = "/usr/bin/time -f %M -o '" + (work / "peak").string() + "'";
    for (const std::string& argument : arguments) {
        command += " '" + argument + "'";
    }
    command += " > '" + (work / "out").string() + "' 2>&1";
    EXPECT_EQ(testing::runCommand(command), 0);
    output = readFile(work / "out");
    const std::string peak = readFile(work / "peak");
    return std::stoull(peak.substr(peak.find_last_of('\n', peak.size() - 2) + 1));
}

// A sparse old version of kOldSize at `local` with a few marks, and a patch built by hand that
// turns it into: old up to past 2^31, 1 MiB of new bytes, then the rest of old. On the way the
// old position goes out past 2^32 and back again with a triple that moves nothing.
struct HugePatch {
    std::string patch;
    std::string oldHash;
    std::string newHash;
    std::uint64_t newSize = 0;
};

HugePatch makeHugePatch(const fs::path& local, std::uint32_t seed) {
    fs::create_directories(local.parent_path());
    writeFile(local, "");
    fs::resize_file(local, kOldSize);
    {
        std::fstream marks(local, std::ios::in | std::ios::out | std::ios::binary);
        for (const std::uint64_t at :
             {std::uint64_t{1} << 30, std::uint64_t(kTwo31) + 4097, kOldSize - 100}) {
            marks.seekp(static_cast<std::streamoff>(at));
            marks << "bytes that are not zero at " << at;
        }
    }
    const std::int64_t cut = kTwo31 + 12345;
    const std::string inserted = testing::sampleBytes(kMiB, seed);
    std::string control = encodeTriple(cut, static_cast<std::int64_t>(inserted.size()), kTwo31 + 5);
    control += encodeTriple(0, 0, -(kTwo31 + 5));
    control += encodeTriple(static_cast<std::int64_t>(kOldSize) - cut, 0, 0);
    const std::string zeros = bz2Compress(std::string(kZeroStream, '\0'));
    std::string diff;
    for (std::uint64_t done = 0; done < kOldSize; done += kZeroStream) {
        diff += zeros;
    }
    const std::string controlZ = bz2Compress(control);
    HugePatch made;
    made.newSize = kOldSize + inserted.size();
    made.patch.assign(32, '\0');
    made.patch.replace(0, 8, "BSDIFF40");
    bsdiff_format::writeOffset(static_cast<std::int64_t>(controlZ.size()), made.patch.data() + 8);
    bsdiff_format::writeOffset(static_cast<std::int64_t>(diff.size()), made.patch.data() + 16);
    bsdiff_format::writeOffset(static_cast<std::int64_t>(made.newSize), made.patch.data() + 24);
    made.patch += controlZ + diff + bz2Compress(inserted);

    PieceHasher expected;
    expected.addFile(local, 0, static_cast<std::uint64_t>(cut));
    expected.addBytes(inserted);
    expected.addFile(local, static_cast<std::uint64_t>(cut), kOldSize);
    made.newHash = expected.hex();
    PieceHasher oldHash;
    oldHash.addFile(local, 0, kOldSize);
    made.oldHash = oldHash.hex();
    return made;
}

std::string hashOf(const fs::path& path) {
    PieceHasher result;
    result.addFile(path, 0, fs::file_size(path));
    return result.hex();
}

TEST(PatchHugeFile, PatchesPast2GiBInBoundedMemory) {
    testing::MirrorFixture mirrors(1);
    const std::string name = "data/huge pak #1.bin";
    const fs::path local = mirrors.game() / name;
    const HugePatch made = makeHugePatch(local, 7);
    const std::string& patch = made.patch;
    const std::string& newHash = made.newHash;

    const Json descriptor = mirrors.publishPatchBytes("data/huge.patch", patch);
    const testing::TemporaryDirectory work;
    writeFile(work / "patches.json", Json{{made.oldHash, descriptor}}.dump());
    const std::vector<std::string> arguments = {LKS_KILL_CHILD,
                                                testing::TestPki::instance().caFile(),
                                                mirrors.game().string(),
                                                name,
                                                newHash,
                                                std::string(40, '0'),
                                                mirrors.mirror(0).baseUrl(),
                                                (work / "patches.json").string()};

    std::string output;
    const std::uint64_t patching = peakOfChild(arguments, work.path(), output);
    EXPECT_NE(output.find("Patched file."), std::string::npos) << output;
    EXPECT_EQ(fs::file_size(local), made.newSize);
    EXPECT_EQ(hashOf(local), newHash);

    // The same run with nothing to patch: the file is now up to date.
    const std::uint64_t idle = peakOfChild(arguments, work.path(), output);
    EXPECT_NE(output.find("File is up to date."), std::string::npos) << output;
    std::cout << "peak memory: " << patching << " KiB patching, " << idle
              << " KiB with nothing to patch\n";
#if !defined(__SANITIZE_ADDRESS__)
    // (The sanitizers' quarantine of freed memory would blur the comparison.)
    EXPECT_LE(patching, idle + 64 * 1024)
        << "patching peaked at " << patching << " KiB, the same run with nothing to patch at "
        << idle << " KiB";
#endif
}

// Three such files in one whole patch run, whose workers patch them side by side: the run's
// peak stays within three times the bound of one, above the same run with nothing to patch.
TEST(PatchHugeFile, ThreeAtOnceStayWithinThreeTimesTheBoundOfOne) {
    testing::MirrorFixture mirrors(1);
    const testing::TemporaryDirectory work;
    Json manifest = Json::object();
    std::vector<std::pair<std::string, HugePatch>> files;
    for (std::uint32_t i = 0; i < 3; ++i) {
        const std::string name = "data/huge pak #" + std::to_string(i) + ".bin";
        HugePatch made = makeHugePatch(mirrors.game() / name, 20 + i);
        const Json descriptor =
            mirrors.publishPatchBytes("data/huge " + std::to_string(i) + ".patch", made.patch);
        manifest[name] = Json{{"hash", made.newHash},
                              {"dl", name + ".bz2"},
                              {"compHash", std::string(40, '0')},
                              {"patches", Json{{made.oldHash, descriptor}}}};
        made.patch.clear();
        files.emplace_back(name, std::move(made));
    }
    const std::vector<std::string> arguments =
        testing::patchRunChildArguments(LKS_SOAK_CHILD, mirrors, work.path(), manifest, "60000");

    std::string output;
    const std::uint64_t patching = peakOfChild(arguments, work.path(), output);
    EXPECT_EQ(readFile(work / "result.txt"), "done\n") << output;
    for (const auto& [name, made] : files) {
        EXPECT_EQ(fs::file_size(mirrors.game() / name), made.newSize) << name;
        EXPECT_EQ(hashOf(mirrors.game() / name), made.newHash) << name;
    }
    const std::uint64_t idle = peakOfChild(arguments, work.path(), output);
    EXPECT_EQ(readFile(work / "result.txt"), "done\n") << output;
    std::cout << "peak memory: " << patching << " KiB patching three, " << idle
              << " KiB with nothing to patch\n";
#if !defined(__SANITIZE_ADDRESS__)
    EXPECT_LE(patching, idle + 3 * 64 * 1024)
        << "patching peaked at " << patching << " KiB, the same run with nothing to patch at "
        << idle << " KiB";
#endif
}

} // namespace
} // namespace lks
