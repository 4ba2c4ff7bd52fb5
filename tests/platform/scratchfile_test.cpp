// Scratch files as the release tool keeps the blocks of a patch in them: in the folder asked
// for, whatever its name, read back exactly past any buffer's size, and never seen there.

#include "platform/scratchfile.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/files.h"
#include "support/temp_dir.h"

namespace lks {
namespace {

namespace fs = std::filesystem;

bool isEmpty(const fs::path& folder) {
    return fs::directory_iterator(folder) == fs::directory_iterator();
}

TEST(ScratchFile, KeepsWhatIsWrittenInTheFolderAskedForAndLeavesNothingThere) {
    testing::TemporaryDirectory root;
    const fs::path folder = root / "patches # 100% + Größe";
    fs::create_directories(folder);
    const std::string first = testing::incompressibleBytes(std::size_t{9} << 20, 1);
    const std::string second = testing::incompressibleBytes(12345, 2);
    {
        ScratchFile file;
        ASSERT_TRUE(file.open(folder)) << *file.openError();
        file.append(first.data(), first.size());
        file.append(second.data(), second.size());
        EXPECT_EQ(file.size(), first.size() + second.size());
        EXPECT_TRUE(isEmpty(folder)) << "the file has a name others could open";

        std::string back(first.size() + second.size(), '\0');
        file.readAt(0, back.data(), back.size());
        EXPECT_TRUE(back == first + second);
        std::string across(100, '\0');
        file.readAt(first.size() - 50, across.data(), across.size());
        EXPECT_EQ(across, first.substr(first.size() - 50) + second.substr(0, 50));
    }
    EXPECT_TRUE(isEmpty(folder));
}

TEST(ScratchFile, AFolderThatIsNotThereIsRefusedWithTheReason) {
    testing::TemporaryDirectory root;
    ScratchFile file;
    EXPECT_FALSE(file.open(root / "gone"));
    ASSERT_TRUE(file.openError());
    EXPECT_NE(file.openError()->find("gone"), std::string::npos) << *file.openError();
}

} // namespace
} // namespace lks
