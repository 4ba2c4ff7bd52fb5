// One file of 2 GiB through the release tool: hashed and compressed as it is read, published
// without a patch (the patch maker stops below 2 GiB), and the release goes on. The file is
// sparse, so it costs no disk; compressing 2 GiB still takes about half a minute, which is why
// this is a test of its own.

#include <fstream>

#include <gtest/gtest.h>

#include "codec/json.h"
#include "patcher_fixture.h"

namespace lks {
namespace {

namespace fs = std::filesystem;
using testing::commandOutput;
using testing::readFile;
using testing::writeFile;

constexpr std::uintmax_t kHugeSize = std::uintmax_t{2} << 30;

TEST(ReleaseToolHugeFile, IsStreamedAndPublishedWholeWhileTheReleaseGoesOn) {
    testing::TemporaryDirectory root("lks-huge-release-");
    const fs::path huge = root / "new/data/huge.pak";
    writeFile(huge, "");
    fs::resize_file(huge, kHugeSize);
    {
        std::fstream marker(huge, std::ios::in | std::ios::out | std::ios::binary);
        marker.seekp(1 << 30);
        marker << "a few bytes that are not zero, in the middle";
    }
    writeFile(root / "old/data/huge.pak", "an older, small version");
    writeFile(root / "new/small.txt", testing::sampleBytes(40'000, 1));
    writeFile(root / "old/small.txt", testing::sampleBytes(40'000, 2));

    // Without the sanitizers' shadow memory, a bound on the address space well below the file's
    // size shows that it is never held whole.
#if defined(__SANITIZE_ADDRESS__)
    const std::string bound;
#else
    const std::string bound = "ulimit -v 1048576 && ";
#endif
    const std::string command = "(" + bound + "'" + std::string(LKS_RELEASE_TOOL) + "' -j 2 -o '" +
                                (root / "manifest.txt").string() + "' --publish '" +
                                (root / "publish").string() + "' '" + (root / "new").string() +
                                "' '" + (root / "old").string() + "') > '" +
                                (root / "out.txt").string() + "' 2>&1";
    ASSERT_EQ(testing::runCommand(command), 0) << readFile(root / "out.txt");

    const Json manifest = parseJson(readFile(root / "manifest.txt"));
    const Json& entry = manifest["data/huge.pak"];
    const fs::path copy = root / "publish/data/huge.pak.bz2";
    EXPECT_EQ(entry["hash"], commandOutput("sha1sum < '" + huge.string() + "'").substr(0, 40));
    EXPECT_EQ(entry["compHash"], commandOutput("sha1sum < '" + copy.string() + "'").substr(0, 40));
    EXPECT_EQ(entry["hash"],
              commandOutput("bunzip2 -c < '" + copy.string() + "' | sha1sum").substr(0, 40));
    EXPECT_TRUE(entry["patches"].empty());
    EXPECT_NE(readFile(root / "out.txt")
                  .find("Skipping patch of file data/huge.pak from " +
                        commandOutput("sha1sum < '" + (root / "old/data/huge.pak").string() + "'")
                            .substr(0, 5) +
                        ": patches are made only between versions smaller than 2 GiB"),
              std::string::npos)
        << readFile(root / "out.txt");
    EXPECT_EQ(manifest["small.txt"]["patches"].size(), 1u);
    EXPECT_EQ(fs::file_size(huge), kHugeSize);
}

} // namespace
} // namespace lks
