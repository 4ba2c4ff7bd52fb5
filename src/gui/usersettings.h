#pragma once
// The few choices a player makes in the window, kept across starts in the user's
// configuration folder: an INI file under the XDG config home on Linux
// ($XDG_CONFIG_HOME/larkspire/launcher.ini), the platform's equivalent elsewhere.

#include <cstdint>
#include <optional>

#include <QString>

namespace lks {

// Where the choices are kept.
QString userSettingsFile();

// The download limit the player chose, in bytes per second (0: no limit); nothing when the
// player never chose one or the file holds no whole number there.
std::optional<std::uint64_t> savedDownloadRate();
// Keeps the limit; false when the file could not be written.
bool saveDownloadRate(std::uint64_t bytesPerSecond);

// Hands the saved limit to the patch runs of this start (LKS_MAX_DOWNLOAD_RATE, when set,
// still wins there).
void applySavedChoices();

} // namespace lks
