/*
 * Creates a uniquely named directory by trying random names under /dev/shm or the system temp
 * directory, and removes it with all its contents on destruction.
 */
#include "support/temp_dir.h"

#include <random>
#include <stdexcept>

namespace lks::testing {

TemporaryDirectory::TemporaryDirectory(const std::string& prefix, Where where) {
    static constexpr char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device random;
    // sizeof counts the terminating NUL, so subtracting two picks among the 36 visible characters.
    std::uniform_int_distribution<int> pick(0, sizeof(alphabet) - 2);
    std::error_code error;
    // Without a /dev/shm directory, Memory falls back to disk.
    const bool memory = where == Where::Memory && std::filesystem::is_directory("/dev/shm", error);
    const auto base =
        memory ? std::filesystem::path("/dev/shm") : std::filesystem::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = prefix;
        for (int i = 0; i < 10; ++i) {
            name += alphabet[pick(random)];
        }
        // create_directory is false when the name exists already: another process's.
        if (std::filesystem::create_directory(base / name)) {
            path_ = base / name;
            return;
        }
    }
    throw std::runtime_error("cannot create a temporary directory under " + base.string());
}

TemporaryDirectory::~TemporaryDirectory() {
    std::error_code ignored;
    // Gives the owner full rights on the top directory first. Errors from both calls go into an
    // error_code, so the destructor throws none of them.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(path_, ignored);
}

} // namespace lks::testing
