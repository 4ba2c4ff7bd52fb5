#pragma once
// Whole files, scripts and command-line tools for tests.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace lks::testing {

// The file's bytes; "" when it cannot be read.
std::string readFile(const std::filesystem::path& path);
// Replaces the file's bytes, making its folder first; throws when it cannot be written.
void writeFile(const std::filesystem::path& path, std::string_view bytes);

// Bytes that do not compress (a linear congruential sequence from `seed`): the copy on the
// wire is as big as the file, and the same seed gives the same bytes in every run.
std::string incompressibleBytes(std::size_t size, std::uint32_t seed);

// The text's lines without their line ends; a last line without one counts too.
std::vector<std::string> splitLines(const std::string& text);

// Writes an executable shell script `name` into `dir` with the given body and mode.
std::filesystem::path writeScript(const std::filesystem::path& dir, const std::string& name,
                                  const std::string& body, std::filesystem::perms mode);

// Runs a shell command; returns its exit status (-1 when it did not exit normally).
int runCommand(const std::string& command);
// Standard output of a shell command; fails the test when the command fails.
std::string commandOutput(const std::string& command);
// The same with input on the command's standard input.
std::string runTool(const std::string& command, std::string_view input);

// Keeps the process's working directory and restores it when it goes.
class WorkingDirectoryGuard {
public:
    WorkingDirectoryGuard() : saved_(std::filesystem::current_path()) {}
    ~WorkingDirectoryGuard() { std::filesystem::current_path(saved_); }
    WorkingDirectoryGuard(const WorkingDirectoryGuard&) = delete;
    WorkingDirectoryGuard& operator=(const WorkingDirectoryGuard&) = delete;

private:
    std::filesystem::path saved_;
};

} // namespace lks::testing
