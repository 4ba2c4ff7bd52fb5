#pragma once
// The Windows side of AtomicFile: a temporary file created by its UTF-16 name, and the
// replacement of a target that another program may hold open. Windows only.
//
// Windows replaces no file that another process holds open, whether or not that process
// shares deletion: the rename is refused (ERROR_ACCESS_DENIED or ERROR_SHARING_VIOLATION).
// Virus scanners and indexers open new files for a moment, so the replacement is tried a few
// times with a short wait; a holder that stays (the running game) fails the file with a text
// that says so, and the target keeps its old contents whole.

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

namespace lks::windows {

// Creates `path` for binary writing, failing with EEXIST when it exists; errno says why on
// failure (nullptr). The handle is not inherited by children.
std::FILE* createNewFile(const std::filesystem::path& path);

// Why the existing `target` may not be written ("Permission denied: '...'"), if it may not:
// a read-only file or one the user may not write. A file that is only held open by another
// program may be written once it is let go; that is no refusal.
std::optional<std::string> writeRefusal(const std::filesystem::path& target);

// Renames `temporary` over `target` (written through to disk). Throws std::system_error when
// the system refuses for another reason than the target being held open; std::runtime_error
// naming the target and the reason, at once, when the target may not be replaced at all (a
// folder in its place, a read-only file, a security descriptor that denies its deletion);
// and std::runtime_error naming the target when it stays held open through every attempt.
void replaceFile(const std::filesystem::path& temporary, const std::filesystem::path& target);

} // namespace lks::windows
