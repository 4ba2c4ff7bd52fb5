#pragma once
// What the Windows tests share: a private directory whose path needs quoting and UTF-16,
// whole-file reads through wide paths, the stand-in child program, and waiting for a child.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"

namespace lks::windows_testing {

// A fresh directory under the temporary directory, with a space and non-ASCII letters in its
// name, removed with everything in it when the object goes away.
class TemporaryDirectory {
public:
    TemporaryDirectory();
    ~TemporaryDirectory();
    TemporaryDirectory(const TemporaryDirectory&) = delete;
    TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& name) const {
        return path_ / name;
    }

private:
    std::filesystem::path path_;
};

// Makes a directory the current one for as long as the object lives.
class CurrentDirectory {
public:
    explicit CurrentDirectory(const std::filesystem::path& directory);
    ~CurrentDirectory();
    CurrentDirectory(const CurrentDirectory&) = delete;
    CurrentDirectory& operator=(const CurrentDirectory&) = delete;

private:
    std::filesystem::path previous_;
};

std::string readWholeFile(const std::filesystem::path& file);
void writeWholeFile(const std::filesystem::path& file, const std::string& bytes);
std::vector<std::string> lines(const std::string& text);
// A u8"" literal as the UTF-8 bytes our interfaces take.
inline std::string u8str(std::u8string_view text) {
    return std::string(text.begin(), text.end());
}
// UTF-16 from the Windows API to UTF-8.
std::string narrow(const std::wstring& text);
// A path as UTF-8 text.
std::string utf8(const std::filesystem::path& path);

// The stand-in child program, built beside the test program (see windows_child.cpp).
std::filesystem::path childProgram();

// The child's exit code; a failure of the test when it does not end within a minute (a hang
// guard, nothing depends on how fast it ends).
std::int64_t waitForExit(ChildProcess& child);

// Waits up to a minute for a file to appear; false when it never does.
bool waitForFile(const std::filesystem::path& file);

} // namespace lks::windows_testing
