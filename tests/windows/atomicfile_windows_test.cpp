// Whole-file replacement with Windows file semantics: UTF-16 names, and a target that another
// program (a virus scanner, the game itself) holds open.
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>

#include <windows.h>
#include <gtest/gtest.h>

#include "platform/atomicfile.h"
#include "platform/windows/atomicreplace.h"
#include "windows/windows_support.h"

namespace lks {
namespace {

namespace fs = std::filesystem;
using namespace windows_testing;

int leftoverTemporaryFiles(const fs::path& directory) {
    int count = 0;
    for (const auto& entry : fs::directory_iterator(directory)) {
        count += isAtomicFileTemporaryName(entry.path().filename().string()) ? 1 : 0;
    }
    return count;
}

TEST(AtomicFileOnWindows, ANonAsciiNameWithSpacesIsWrittenReplacedAndReadBack) {
    TemporaryDirectory dir;
    for (const char8_t* name : {u8"Grüße an alle.bin", u8"日本語 ファイル.dat", u8"plain.txt"}) {
        const fs::path target = dir / name;
        writeFileAtomically(target, "first contents");
        EXPECT_EQ(readWholeFile(target), "first contents");
        writeFileAtomically(target, std::string(100'000, 'x') + "second");
        EXPECT_EQ(readWholeFile(target), std::string(100'000, 'x') + "second");
        EXPECT_FALSE(AtomicFile(target).targetWriteError()) << utf8(target);
    }
    EXPECT_EQ(leftoverTemporaryFiles(dir.path()), 0);
}

struct HeldCase {
    const char* label;
    const char* sharing;
    // The holder lets go while the writer is still retrying.
    bool releasedSoon;
    bool replaced;
};

class ReplacementWhileHeld : public ::testing::TestWithParam<HeldCase> {};

// Windows replaces no file that another process holds open (Wine the same: a rename onto an
// open file is refused), whether or not it shares deletion. A short hold, as a virus scanner's,
// is waited out; a long one fails the file with a line that says why, and the target keeps its
// old contents whole.
TEST_P(ReplacementWhileHeld, WaitsAShortHoldOutAndOtherwiseKeepsTheOldFileWhole) {
    TemporaryDirectory dir;
    const fs::path target = dir / u8"Spiel Daten ü.pak";
    writeWholeFile(target, "old contents");
    const fs::path ready = dir / "ready";
    const fs::path release = dir / "release";
    ChildOptions options;
    options.arguments = {"hold", utf8(target), GetParam().sharing, utf8(ready), utf8(release)};
    ChildProcess holder = ChildProcess::start(utf8(childProgram()), options);
    ASSERT_TRUE(waitForFile(ready));

    {
        AtomicFile file(target);
        ASSERT_TRUE(file.open());
        file.write("new contents");
        if (GetParam().releasedSoon) {
            writeWholeFile(release, "go");
            EXPECT_NO_THROW(file.commit());
        } else {
            try {
                file.commit();
                ADD_FAILURE() << "replaced a file held open";
            } catch (const std::exception& e) {
                const std::string line = e.what();
                EXPECT_NE(line.find("in use by another program"), std::string::npos) << line;
                EXPECT_NE(line.find(utf8(target)), std::string::npos) << line;
            }
            writeWholeFile(release, "go");
        }
    }
    EXPECT_EQ(waitForExit(holder), 0);
    EXPECT_EQ(readWholeFile(target), GetParam().replaced ? "new contents" : "old contents");
    EXPECT_EQ(leftoverTemporaryFiles(dir.path()), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Holders, ReplacementWhileHeld,
    ::testing::Values(HeldCase{"SharingDeletion", "share-delete", false, false},
                      HeldCase{"NotSharingDeletion", "no-share-delete", false, false},
                      HeldCase{"SharingDeletionBriefly", "share-delete", true, true},
                      HeldCase{"NotSharingDeletionBriefly", "no-share-delete", true, true}),
    [](const auto& test) { return std::string(test.param.label); });

// A folder in the file's place is no file in use: it is reported at once with its reason,
// not after the retries for a holder, and stays as it was. (A read-only target is refused
// before the replacement, by AtomicFile's own check; Wine, unlike Windows, would replace it.)
TEST(ReplacementRefused, AFolderInTheFilesPlaceIsReportedAtOnceWithItsReason) {
    TemporaryDirectory dir;
    const fs::path target = dir / u8"Spiel Daten ü.pak";
    fs::create_directories(target / "inside");
    const fs::path temporary = dir / "new.tmp";
    writeWholeFile(temporary, "new contents");
    const auto started = std::chrono::steady_clock::now();
    try {
        windows::replaceFile(temporary, target);
        ADD_FAILURE() << "replaced";
    } catch (const std::exception& e) {
        const std::string line = e.what();
        EXPECT_NE(line.find("a folder stands in the file's place"), std::string::npos) << line;
        EXPECT_EQ(line.find("in use"), std::string::npos) << line;
        EXPECT_NE(line.find(utf8(target)), std::string::npos) << line;
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1))
        << "no retries for a refusal";
    EXPECT_TRUE(fs::is_directory(target / "inside"));
}

} // namespace
} // namespace lks
