// What the verified-state record trusts about a game file on Windows: its identity stays the
// same while the file is left alone, and changes when the file is rewritten (even with its old
// modification time put back) or replaced by another with the same contents.

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <windows.h>
#include <gtest/gtest.h>

#include "platform/fileidentity.h"
#include "windows/windows_support.h"

namespace lks {
namespace {

namespace fs = std::filesystem;
using namespace windows_testing;
using namespace std::chrono_literals;

// Rewrites the file in place with other bytes of the same size, then sets its modification
// time back to what it was.
void rewriteKeepingTheTime(const fs::path& path, const std::string& contents) {
    HANDLE handle = CreateFileW(path.wstring().c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    FILETIME written{};
    ASSERT_TRUE(GetFileTime(handle, nullptr, nullptr, &written));
    DWORD count = 0;
    ASSERT_TRUE(
        WriteFile(handle, contents.data(), static_cast<DWORD>(contents.size()), &count, nullptr));
    ASSERT_TRUE(SetFileTime(handle, nullptr, nullptr, &written));
    CloseHandle(handle);
}

TEST(FileIdentityOnWindows, ChangesWhenTheFileDoesAndOnlyThen) {
    TemporaryDirectory dir;
    const fs::path file = dir / u8"Spiel Daten ü #1.pak";
    writeWholeFile(file, "the first contents");
    const auto first = fileIdentity(file);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->size, 18u);
    EXPECT_NE(first->modifiedNs, 0);
    EXPECT_NE(first->changedNs, 0);
    EXPECT_EQ(fileIdentity(file), first);

    // The file system's clock moves in steps of a few milliseconds.
    std::this_thread::sleep_for(50ms);
    rewriteKeepingTheTime(file, "THE FIRST CONTENTS");
    const auto rewritten = fileIdentity(file);
    ASSERT_TRUE(rewritten);
    EXPECT_EQ(rewritten->size, first->size);
    EXPECT_EQ(rewritten->modifiedNs, first->modifiedNs);
    EXPECT_NE(rewritten, first);

    const fs::path other = dir / "other.pak";
    writeWholeFile(other, "THE FIRST CONTENTS");
    ASSERT_TRUE(
        MoveFileExW(other.wstring().c_str(), file.wstring().c_str(), MOVEFILE_REPLACE_EXISTING));
    const auto replaced = fileIdentity(file);
    ASSERT_TRUE(replaced);
    EXPECT_NE(replaced->fileId, rewritten->fileId);

    EXPECT_FALSE(fileIdentity(dir.path()));
    EXPECT_FALSE(fileIdentity(dir / "missing.pak"));
}

} // namespace
} // namespace lks
