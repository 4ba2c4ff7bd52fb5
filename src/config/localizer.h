#pragma once
// Every text the player sees, under its key, and printf-style filling.

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace lks::text {

inline constexpr std::string_view ERR_JSONParseError = "Error parsing JSON.";
inline constexpr std::string_view ERR_Non200Resp =
    "Non-OK (%(response)s) response received when authenticating.";
inline constexpr std::string_view ERR_InvalidLogin =
    "Looks like you have an invalid username and/or password. Try again!";
inline constexpr std::string_view ERR_TFAWithoutToken =
    "Cannot input Two-Step Login code while there is no token!";
inline constexpr std::string_view ERR_AccServerDown =
    "We're having a hard time contacting the Account Server. Try again soon!";
inline constexpr std::string_view ERR_DelayWithoutToken =
    "Attempted to delay login without a queue token!";
inline constexpr std::string_view ERR_UnknownTraceback =
    "Encountered a fatal error. Details saved to crash.txt";
inline constexpr std::string_view UnableToCheckForUpdates = "Unable to check for Launcher Updates";
inline constexpr std::string_view LauncherUpdateHeader = "Launcher Update!";
inline constexpr std::string_view LauncherUpdateAvailabile =
    "Hey, your Larkspire Launcher needs an update!\n\nNew Version %s:\n%s\n\nClick 'OK' below "
    "and we'll send you off to get the new version!";
inline constexpr std::string_view GUI_Authing = "Contacting the Lark Council...";
inline constexpr std::string_view GUI_Queue =
    "Inserting you into the Larkland... (You'll be in-game in around %ss.)";
inline constexpr std::string_view GUI_TFA = "Two-Step Login";
inline constexpr std::string_view GUI_TFAWhatsThis =
    "You've enabled Two-Step Login for your account! Enter your login code from the app "
    "registered to your account to get into Larkspire. If you need help, contact Larkspire "
    "Support.";
inline constexpr std::string_view GUI_Error = "Yipes!";
inline constexpr std::string_view GUI_VersionLabel = "Larkspire Launcher v%s";
inline constexpr std::string_view GUI_WindowTitle = "Larkspire Launcher";
inline constexpr std::string_view GUI_PlayGameFarewell = "Have Fun!";
inline constexpr std::string_view GUI_CrashedTitle = "Gadzooks!";
inline constexpr std::string_view GUI_CrashedQuestion =
    "Looks like Larkspire crashed (error code %d). Make sure to check your log file and report "
    "it for fixing! Would you like to try logging in again?";
inline constexpr std::string_view GUI_PlayAgain = "Hope you had fun in Larkspire. Come back soon!";
inline constexpr std::string_view GUI_LoginAgain =
    "Please enter your new credentials for %s or choose another account.";
inline constexpr std::string_view GUI_FetchingMirrors = "Looking up download mirrors...";
inline constexpr std::string_view GUI_FetchingManifest = "Fetching patch manifest...";
inline constexpr std::string_view GUI_CheckingForUpdates =
    "Checking for the latest updates to the Larkland...";
inline constexpr std::string_view GUI_FORGET_SAVED_LOGIN =
    "Would you like to forget the saved credentials for %s?";

// Names the status page of the installed settings, so it is computed, not a constant.
std::string GUI_UpdateCheckFailed();

// Texts that belong to other units, kept here so all wording can be found in one place.
inline constexpr std::string_view PleaseEnterCredentials =
    "Please enter your username and password.";
inline constexpr std::string_view UpdatedFilesTemplate = "Updated %s of %s files";
inline constexpr std::string_view StatusLabelTemplate = "<p style='line-height: 25px;'>%s</p>";

// Fills "%s" and "%d" placeholders from left to right with the given values, in one pass:
// a value that itself holds "%" is inserted as it is and never formatted again. "%%" gives
// "%". A placeholder without a value is left as it stands.
std::string fill(std::string_view templ, const std::vector<std::string>& values);

// Fills named placeholders "%(name)s" from the map, in one pass.
std::string fillNamed(std::string_view templ, const std::map<std::string, std::string>& values);

} // namespace lks::text
