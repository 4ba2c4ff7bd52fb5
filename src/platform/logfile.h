#pragma once
// The log file a player can send: every line the launcher writes on standard output and
// standard error, each with the moment it was written, in the player's state folder. A run
// starts a fresh file and the last few runs are kept beside it; each file stays below a size
// limit, past which the run goes on in a fresh file. No secret reaches it (platform/secrets.h).
// Standard output and standard error themselves stay as they were.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace lks {

inline constexpr std::string_view kLogFileName = "launcher.log";
inline constexpr std::uint64_t kLogFileLimit = 4 * 1024 * 1024;
// launcher.log and launcher.1.log (the run before) to launcher.4.log.
inline constexpr int kKeptLogFiles = 5;

// The player's state folder for the launcher: $XDG_STATE_HOME/larkspire (~/.local/state by
// default) on Linux, %LOCALAPPDATA%\Larkspire on Windows, ~/Library/Logs/Larkspire on macOS;
// none when the environment names no home.
std::optional<std::filesystem::path> defaultLogFolder();

// Moves the earlier runs' files along and opens a fresh launcher.log in the folder (made
// when missing), then copies standard error's lines to it. A folder that cannot be written
// leaves the launcher without a log file, says so once on standard error and changes nothing
// else. Returns the file's path, or none.
std::optional<std::filesystem::path> startLogFile(const std::filesystem::path& folder);
// The open log file's path; none before startLogFile or when it could not open one.
std::optional<std::filesystem::path> logFilePath();
// Appends one line, stamped and with every secret hidden; does nothing without a log file.
void appendToLogFile(std::string_view line);
// Closes the file and gives standard error back its own buffer (tests start several).
void stopLogFile();

} // namespace lks
