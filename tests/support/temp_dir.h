#pragma once
// A fresh directory under the system's temporary directory, removed with everything in it
// when the object goes away.

#include <filesystem>
#include <string>

namespace lks::testing {

class TemporaryDirectory {
public:
    // In memory (tmpfs, where flushing to disk costs nothing) for tests that write thousands
    // of times; on disk otherwise.
    enum class Where { Disk, Memory };

    // The name starts with prefix, followed by random characters.
    explicit TemporaryDirectory(const std::string& prefix = "lks-test-", Where where = Where::Disk);
    explicit TemporaryDirectory(Where where) : TemporaryDirectory("lks-test-", where) {}
    // Also removes what a test left without the owner's permissions.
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

} // namespace lks::testing
