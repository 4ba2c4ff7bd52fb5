#pragma once
// What the file system says about a file without reading it: enough to tell that it has not
// changed since it was last read. The change time cannot be set by a program, so a file
// rewritten with its old modification time still shows as changed.

#include <cstdint>
#include <filesystem>
#include <optional>

namespace lks {

struct FileIdentity {
    std::uint64_t size = 0;
    std::int64_t modifiedNs = 0;
    std::int64_t changedNs = 0;
    std::uint64_t fileId = 0; // the inode; the file ID on Windows
    std::uint64_t device = 0; // the volume's serial number on Windows

    bool operator==(const FileIdentity&) const = default;
};

// The identity of the regular file at path (links followed); none when there is no regular
// file or it cannot be asked.
std::optional<FileIdentity> fileIdentity(const std::filesystem::path& path);

// The player's state folder of this launcher, where it keeps what it learnt about the
// player's files: $XDG_STATE_HOME/larkspire (~/.local/state/larkspire when unset) on Linux,
// %LOCALAPPDATA%\Larkspire on Windows, ~/Library/Application Support/Larkspire on macOS.
// Empty when none can be found. Not created here.
std::filesystem::path playerStateFolder();

} // namespace lks
