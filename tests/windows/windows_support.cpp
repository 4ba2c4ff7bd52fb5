/*
 * Helpers shared by the Windows tests. They make a temporary directory whose name needs quoting
 * and UTF-16, removed with its contents when the object is destroyed, and a scoped change of the
 * current directory. They read and write whole files in binary mode, split text into lines, turn
 * UTF-16 into UTF-8 and find the child program beside the running test executable. The two waits
 * poll every 10 ms and give up after a minute.
 */
#include "windows/windows_support.h"

#include <chrono>
#include <fstream>
#include <random>
#include <sstream>
#include <system_error>
#include <thread>

#include <windows.h>
#include <gtest/gtest.h>

namespace lks::windows_testing {

namespace fs = std::filesystem;

TemporaryDirectory::TemporaryDirectory() {
    std::random_device random;
    const fs::path base = fs::temp_directory_path();
    // Up to 100 random names are tried. create_directory returns false when the name already
    // exists, so a clash moves on to the next attempt, and the constructor throws only after 100
    // clashes.
    for (int attempt = 0; attempt < 100; ++attempt) {
        const fs::path candidate =
            base / (u8"lks wine Grüße " + std::u8string(reinterpret_cast<const char8_t*>(
                                              std::to_string(random()).c_str())));
        if (fs::create_directory(candidate)) {
            path_ = candidate;
            return;
        }
    }
    throw std::runtime_error("no temporary directory");
}

TemporaryDirectory::~TemporaryDirectory() {
    // The error_code overload keeps a failed removal from throwing out of a destructor, which
    // could end the run while a failing test unwinds.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

// previous_ is captured in the initializer before the change, so the destructor can go back to it.
CurrentDirectory::CurrentDirectory(const fs::path& directory) : previous_(fs::current_path()) {
    fs::current_path(directory);
}

CurrentDirectory::~CurrentDirectory() {
    std::error_code ignored;
    fs::current_path(previous_, ignored);
}

std::string readWholeFile(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + utf8(file));
    }
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeWholeFile(const fs::path& file, const std::string& bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << bytes;
    if (!out.flush()) {
        throw std::runtime_error("cannot write " + utf8(file));
    }
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        // A trailing carriage return is dropped, so CRLF and LF text give the same lines: "a\r\nb"
        // becomes {"a", "b"}. Empty text gives no lines.
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        result.push_back(line);
    }
    return result;
}

std::string narrow(const std::wstring& text) {
    if (text.empty()) {
        return {};
    }
    // The first call only measures the UTF-8 length; the second fills a string of exactly that
    // size.
    const int length = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                           nullptr, 0, nullptr, nullptr);
    std::string bytes(static_cast<std::size_t>(length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), bytes.data(),
                        length, nullptr, nullptr);
    return bytes;
}

std::string utf8(const fs::path& path) {
    return narrow(path.wstring());
}

fs::path childProgram() {
    std::wstring self(MAX_PATH, L'\0');
    // With a null module this is the test executable's own path; the returned length trims the
    // buffer's unused tail.
    const DWORD length = GetModuleFileNameW(nullptr, self.data(), MAX_PATH);
    self.resize(length);
    return fs::path(self).parent_path() / "lks_windows_child.exe";
}

std::int64_t waitForExit(ChildProcess& child) {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (std::chrono::steady_clock::now() < giveUp) {
        if (const auto code = child.poll()) {
            return *code;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // On timeout the test gets a non-fatal failure, and the negative -1000 matches none of the
    // exit codes the tests expect.
    ADD_FAILURE() << "the child did not end";
    return -1000;
}

bool waitForFile(const fs::path& file) {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (std::chrono::steady_clock::now() < giveUp) {
        std::error_code ignored;
        // The error_code overload makes a failed check count as not there yet, so the loop keeps
        // polling instead of throwing.
        if (fs::exists(file, ignored)) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

} // namespace lks::windows_testing
