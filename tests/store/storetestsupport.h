#pragma once
// Helpers shared by the store tests: a private directory for the store file and the real xz
// tool as a reference.

#include <filesystem>
#include <string>
#include <string_view>

namespace lks::testing {

// A fresh directory, removed with everything in it when the object goes. In memory (tmpfs,
// where flushing to disk costs nothing) for tests that save thousands of times.
class TempDir {
public:
    enum class Where { Disk, Memory };
    explicit TempDir(Where where = Where::Disk);
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

std::string readFile(const std::filesystem::path& path);
void writeFile(const std::filesystem::path& path, std::string_view bytes);

// Runs a shell command with input on its standard input; returns its standard output.
// Fails the test when the command fails.
std::string runTool(const std::string& command, std::string_view input);

// Points the store at <directory>/.users and resets the process-wide store state.
std::filesystem::path useStoreIn(const std::filesystem::path& directory);

// Makes sure no test reaches the session bus of the person running it: every credential-store
// call then finds no store, unless a wrapper started a private bus for this process.
void isolateFromUserSessionBus();

} // namespace lks::testing
