/*
 * Helpers for whole-file I/O, repeatable test data, line splitting and running shell commands.
 * commandOutput reads a popen pipe to its end and reports failures through gtest expectations
 * rather than exceptions. runTool builds on it: it writes the input to a file in a temporary
 * directory and redirects the command's standard input from that file.
 */
#include "support/files.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include <gtest/gtest.h>
#include <sys/wait.h>

#include "support/temp_dir.h"

namespace lks::testing {

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    // A stream that failed to open yields an empty range, so a missing file reads as an empty
    // string.
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const std::filesystem::path& path, std::string_view bytes) {
    if (path.has_parent_path()) {
        std::filesystem::create_directories(path.parent_path());
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

std::string incompressibleBytes(std::size_t size, std::uint32_t seed) {
    std::string bytes(size, '\0');
    for (char& byte : bytes) {
        // Each byte takes the top eight bits of the next generator state. In such a generator the
        // high bits vary far more than the low ones.
        seed = seed * 1664525u + 1013904223u;
        byte = static_cast<char>(seed >> 24);
    }
    return bytes;
}

std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> result;
    std::string::size_type begin = 0;
    while (begin < text.size()) {
        const auto end = text.find('\n', begin);
        // When end is npos, end - begin is huge and substr takes the rest. A trailing newline adds
        // no empty last line, so "a\nb\n" gives {"a","b"}, while "a\n\nb" gives {"a","","b"} and
        // empty text gives no lines.
        result.push_back(text.substr(begin, end - begin));
        if (end == std::string::npos) {
            break;
        }
        begin = end + 1;
    }
    return result;
}

std::filesystem::path writeScript(const std::filesystem::path& dir, const std::string& name,
                                  const std::string& body, std::filesystem::perms mode) {
    const auto file = dir / name;
    writeFile(file, "#!/bin/sh\n" + body + "\n");
    // replace sets exactly the given mode, dropping whatever permissions the file got when it was
    // created.
    std::filesystem::permissions(file, mode, std::filesystem::perm_options::replace);
    return file;
}

int runCommand(const std::string& command) {
    const int status = std::system(command.c_str());
    // A command that did not exit normally, such as one killed by a signal, gives -1, which
    // callers can tell apart from any exit code.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string commandOutput(const std::string& command) {
    std::string output;
    std::FILE* pipe = ::popen(command.c_str(), "r");
    EXPECT_NE(pipe, nullptr) << command;
    if (!pipe) {
        return output;
    }
    std::array<char, 65536> buffer;
    std::size_t got = 0;
    while ((got = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) {
        output.append(buffer.data(), got);
    }
    // pclose returns the command's wait status, so any nonzero exit fails the test while the
    // output read so far is still returned.
    EXPECT_EQ(::pclose(pipe), 0) << command;
    return output;
}

std::string runTool(const std::string& command, std::string_view input) {
    const TemporaryDirectory scratch("lks-tool-");
    const auto in = scratch / "in";
    writeFile(in, input);
    // The path is wrapped in single quotes so that spaces in the temporary folder's name reach the
    // shell as one word.
    return commandOutput(command + " < '" + in.string() + "'");
}

} // namespace lks::testing
