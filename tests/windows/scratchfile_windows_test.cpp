// Scratch files with Windows file semantics: in the folder asked for (never the drive's root,
// where the C runtime's tmpfile() goes and a normal user may not write), under a UTF-16 name,
// read back exactly, and gone once closed.

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform/scratchfile.h"
#include "windows/windows_support.h"

namespace lks {
namespace {

namespace fs = std::filesystem;
using namespace windows_testing;

TEST(ScratchFileOnWindows, KeepsWhatIsWrittenInTheFolderAskedForAndIsGoneOnceClosed) {
    TemporaryDirectory dir;
    const fs::path folder = dir / u8"Patches # 100% + Größe 日本";
    fs::create_directories(folder);
    std::string data(std::size_t{3} << 20, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<char>((i * 2654435761u) >> 13);
    }
    {
        ScratchFile file;
        ASSERT_TRUE(file.open(folder)) << *file.openError();
        file.append(data.data(), data.size() / 2);
        file.append(data.data() + data.size() / 2, data.size() - data.size() / 2);
        EXPECT_EQ(file.size(), data.size());
        // While open it lies in the folder asked for.
        EXPECT_NE(fs::directory_iterator(folder), fs::directory_iterator());
        std::string back(data.size(), '\0');
        file.readAt(0, back.data(), back.size());
        EXPECT_TRUE(back == data);
    }
    EXPECT_EQ(fs::directory_iterator(folder), fs::directory_iterator());

    ScratchFile refused;
    EXPECT_FALSE(refused.open(dir / "gone"));
    EXPECT_TRUE(refused.openError());
}

} // namespace
} // namespace lks
