/*
 * Filesystem helpers for the launcher tests. TempDir creates a fresh, randomly named directory
 * under the system temporary directory and removes it with its contents when destroyed.
 * writeScript writes a /bin/sh script with the given permissions, and readFile returns a file's
 * whole contents as bytes.
 */
#include "test_dirs.h"

#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace lks::testing {

TempDir::TempDir() {
    std::random_device random;
    // create_directory returns false when the name already exists, so a collision tries another
    // random name. After 100 collisions the constructor throws.
    for (int attempt = 0; attempt < 100; ++attempt) {
        const auto candidate =
            std::filesystem::temp_directory_path() / ("lks-launcher-" + std::to_string(random()));
        if (std::filesystem::create_directory(candidate)) {
            path_ = candidate;
            return;
        }
    }
    throw std::runtime_error("Cannot create a temporary directory");
}

TempDir::~TempDir() {
    // Owner permissions are added back first, in case a test took them away from the directory
    // itself. Errors are swallowed so that the destructor never throws.
    std::error_code ignored;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path writeScript(const std::filesystem::path& dir, const std::string& name,
                                  const std::string& body, std::filesystem::perms mode) {
    const auto file = dir / name;
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out << "#!/bin/sh\n" << body << "\n";
    }
    // replace sets exactly the given mode, whatever the mode the file was created with.
    std::filesystem::permissions(file, mode, std::filesystem::perm_options::replace);
    return file;
}

std::string readFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream content;
    // A file that cannot be opened yields no characters, so the result is an empty string.
    content << in.rdbuf();
    return content.str();
}

} // namespace lks::testing
