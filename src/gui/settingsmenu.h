#pragma once
// The settings button's menu: the download speed limit, the game folder, the diagnostics a
// player can paste into a report and the folder of the log file a player can send.

#include <string>

class QWidget;

namespace lks {

class LauncherPanel;

// The menu's entries, as the player reads them.
inline constexpr const char* kLimitDownloadSpeedEntry = "Limit download speed\u2026";
inline constexpr const char* kOpenGameFolderEntry = "Open game folder";
inline constexpr const char* kCopyDiagnosticsEntry = "Copy diagnostics";
// The next patch run hashes every game file instead of trusting what it verified before.
inline constexpr const char* kVerifyGameFilesEntry = "Verify game files";
inline constexpr const char* kOpenLogFolderEntry = "Open log folder";

// Shows the menu under `anchor` and carries out the chosen entry.
void showSettingsMenu(LauncherPanel& panel, QWidget& anchor);

// Opens the folder of the log file in the desktop's file manager.
void openLogFolder();

// Asks for the download limit in MB/s (0: no limit); keeps and applies what is accepted.
void askDownloadLimit(LauncherPanel& panel);

// The launcher version, the platform, the settings profile, the credential store, the game
// folder, the download limit, the log file and the launcher's recent output. Every secret the
// launcher has held is taken out, `secret` (what the password box holds now) among them.
std::string diagnosticsText(const std::string& secret);

} // namespace lks
