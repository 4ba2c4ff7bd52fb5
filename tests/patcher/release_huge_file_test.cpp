// Versions of a file past 2 GiB through the release tool: the file is hashed and compressed
// as it is read, and the patch between two versions that both pass 2^31 bytes is made by
// matching blocks, in the memory allowed, with control triples whose positions and seeks pass
// 2^31; the launcher's applier turns the older version into the newer one with it. The files
// are sparse, so they cost no disk; compressing the copy and the patch's diff block (2 GiB of
// zeros each) still takes about a minute, which is why this is a test of its own.

#include <cstdint>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "codec/bsdiff.h"
#include "codec/bz2.h"
#include "codec/digest.h"
#include "codec/json.h"
#include "patcher/readonlyfilesource.h"
#include "patcher_fixture.h"
#include "platform/readonlyfile.h"

namespace lks {
namespace {

namespace fs = std::filesystem;
using testing::commandOutput;
using testing::readFile;
using testing::writeFile;

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
constexpr std::uint64_t kHugeSize = (std::uint64_t{2} << 30) + 32 * kMiB;
constexpr std::uint64_t kTwo31 = std::uint64_t{1} << 31;
constexpr std::uint64_t kMaxMemory = 256 * kMiB;

// A sparse file of kHugeSize with these pieces written into it.
void writeSparse(const fs::path& path,
                 const std::vector<std::pair<std::uint64_t, std::string>>& pieces) {
    writeFile(path, "");
    fs::resize_file(path, kHugeSize);
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    for (const auto& [at, bytes] : pieces) {
        file.seekp(static_cast<std::streamoff>(at));
        file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
}

TEST(ReleaseToolHugeFile, PatchesBetweenVersionsPast2GiBInTheMemoryAllowed) {
    testing::TemporaryDirectory root("lks-huge-release-");
    // Each island of the older version turns up elsewhere in the newer one: one from past 2^31
    // moves to the start, one moves past 2^31, and a few fresh bytes stand between them.
    const std::string early = testing::incompressibleBytes(256 << 10, 7);
    const std::string late = testing::incompressibleBytes(256 << 10, 8);
    const fs::path older = root / "old/data/huge.pak";
    const fs::path huge = root / "new/data/huge.pak";
    writeSparse(older, {{512 * kMiB, early}, {kTwo31 + 8 * kMiB, late}});
    writeSparse(huge, {{256 * kMiB, late},
                       {1024 * kMiB, "a few bytes that are not zero, in the middle"},
                       {kTwo31 + 16 * kMiB, early}});
    writeFile(root / "new/small.txt", testing::sampleBytes(40'000, 1));
    writeFile(root / "old/small.txt", testing::sampleBytes(40'000, 2));

    // Without the sanitizers' shadow memory, a bound on the address space well below the
    // files' size shows that neither is ever held whole, and the peak stays in the memory
    // allowed.
#if defined(__SANITIZE_ADDRESS__)
    const std::string bound;
#else
    const std::string bound = "ulimit -v 1048576 && ";
#endif
    const std::string command =
        "(" + bound + "/usr/bin/time -f %M -o '" + (root / "peak").string() + "' '" +
        std::string(LKS_RELEASE_TOOL) + "' -j 2 --max-memory " + std::to_string(kMaxMemory) +
        " -o '" + (root / "manifest.txt").string() + "' --publish '" + (root / "publish").string() +
        "' '" + (root / "new").string() + "' '" + (root / "old").string() + "') > '" +
        (root / "out.txt").string() + "' 2>&1";
    ASSERT_EQ(testing::runCommand(command), 0) << readFile(root / "out.txt");
#if !defined(__SANITIZE_ADDRESS__)
    EXPECT_LE(std::stoull(readFile(root / "peak")) * 1024, kMaxMemory);
#endif

    const Json manifest = parseJson(readFile(root / "manifest.txt"));
    const Json& entry = manifest["data/huge.pak"];
    const fs::path copy = root / "publish/data/huge.pak.bz2";
    EXPECT_EQ(entry["hash"], commandOutput("sha1sum < '" + huge.string() + "'").substr(0, 40));
    EXPECT_EQ(entry["compHash"], commandOutput("sha1sum < '" + copy.string() + "'").substr(0, 40));
    EXPECT_EQ(entry["hash"],
              commandOutput("bunzip2 -c < '" + copy.string() + "' | sha1sum").substr(0, 40));
    EXPECT_EQ(manifest["small.txt"]["patches"].size(), 1u);

    ASSERT_EQ(entry["patches"].size(), 1u);
    const Json& descriptor = entry["patches"].begin().value();
    const std::string published =
        readFile(root / "publish" / descriptor["filename"].get<std::string>());
    EXPECT_EQ(descriptor["compPatchHash"], sha1Hex(published));
    const std::string patch = bz2Decompress(published);
    EXPECT_EQ(descriptor["patchHash"], sha1Hex(patch));
    // The islands were found where they moved: what is left is the few fresh bytes.
    EXPECT_LT(patch.size(), 64u << 10);

    ReadOnlyFile oldFile;
    ASSERT_TRUE(oldFile.open(older));
    ReadOnlyFileSource oldSource(oldFile);
    Sha1 patched;
    std::uint64_t patchedSize = 0;
    bsdiffApplyStreaming(oldSource, patch, [&](std::string_view piece) {
        patched.update(piece);
        patchedSize += piece.size();
    });
    EXPECT_EQ(patchedSize, kHugeSize);
    EXPECT_EQ(entry["hash"], patched.hexDigest());
    EXPECT_EQ(fs::file_size(huge), kHugeSize);
}

} // namespace
} // namespace lks
