/*
 * Builds the launcher's log folder under Library/Logs in the user's home from HOME, or returns
 * nothing when HOME is unset or empty.
 */
#include <cstdlib>

#include "platform/logfile.h"

namespace lks {

std::optional<std::filesystem::path> defaultLogFolder() {
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') {
        return std::nullopt;
    }
    return std::filesystem::path(home) / "Library" / "Logs" / "Larkspire";
}

} // namespace lks
