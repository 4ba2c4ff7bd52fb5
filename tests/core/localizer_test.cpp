/*
 * Checks the text constants and the fill helpers. Plain texts are compared with their full
 * wording. Positional and named placeholders are filled with values that themselves look like
 * format specifiers, to show they are inserted as literal text. One text depends on the installed
 * settings, so it is read only after settings have been computed and installed.
 */
#include "config/localizer.h"

#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "config/settings.h"

namespace lks {
namespace {

// Texts without placeholders, written out as the player must read them; comparing a constant
// with itself would let a typo through.
TEST(Localizer, PlainTextsReadExactly) {
    // Each pair is a constant and its literal wording. The string_view comparison checks content,
    // so every character and punctuation mark must match.
    const std::vector<std::pair<std::string_view, std::string_view>> table = {
        {text::ERR_JSONParseError, "Error parsing JSON."},
        {text::ERR_InvalidLogin,
         "Looks like you have an invalid username and/or password. Try again!"},
        {text::ERR_TFAWithoutToken, "Cannot input Two-Step Login code while there is no token!"},
        {text::ERR_AccServerDown,
         "We're having a hard time contacting the Account Server. Try again soon!"},
        {text::ERR_DelayWithoutToken, "Attempted to delay login without a queue token!"},
        {text::UnableToCheckForUpdates, "Unable to check for Launcher Updates"},
        {text::GUI_Authing, "Contacting the Lark Council..."},
        {text::GUI_TFAWhatsThis,
         "You've enabled Two-Step Login for your account! Enter your login code from the app "
         "registered to your account to get into Larkspire. If you need help, contact Larkspire "
         "Support."},
        {text::GUI_PlayGameFarewell, "Have Fun!"},
        {text::GUI_PlayAgain, "Hope you had fun in Larkspire. Come back soon!"},
        {text::GUI_FetchingMirrors, "Looking up download mirrors..."},
        {text::GUI_FetchingManifest, "Fetching patch manifest..."},
    };
    // EXPECT rather than ASSERT, so one run reports every mismatching row in the table instead of
    // stopping at the first.
    for (const auto& [constant, expected] : table) {
        EXPECT_EQ(constant, expected);
    }
}

TEST(Localizer, FillsPlaceholdersOnceAndNeverFormatsAValueAgain) {
    // The value "50%s%d" holds printf conversions and the expected text keeps them as written, so
    // the filled result is not formatted a second time.
    EXPECT_EQ(text::fill(text::GUI_LoginAgain, {"50%s%d"}),
              "Please enter your new credentials for 50%s%d or choose another account.");
    // A named-style specifier passed as a positional value also stays literal text.
    EXPECT_EQ(text::fill(text::GUI_FORGET_SAVED_LOGIN, {"%(response)s"}),
              "Would you like to forget the saved credentials for %(response)s?");
    EXPECT_EQ(text::fill(text::GUI_Queue, {"5"}),
              "Inserting you into the Larkland... (You'll be in-game in around 5s.)");
    // Only the first 42 characters are compared, up to and including the minus sign, so the rest
    // of the crash text is not pinned by this test.
    EXPECT_EQ(text::fill(text::GUI_CrashedQuestion, {"-9"}).substr(0, 42),
              "Looks like Larkspire crashed (error code -");
    // fillNamed takes name/value pairs; here the placeholder called "response" receives "500".
    EXPECT_EQ(text::fillNamed(text::ERR_Non200Resp, {{"response", "500"}}),
              "Non-OK (500) response received when authenticating.");
    EXPECT_EQ(text::fill(text::GUI_VersionLabel, {"1.5.4"}), "Larkspire Launcher v1.5.4");
}

TEST(Localizer, UpdateNoticeKeepsItsBlankLines) {
    // Two positional values are filled in order, version first and then notes. The doubled
    // newlines around them must survive filling.
    EXPECT_EQ(text::fill(text::LauncherUpdateAvailabile, {"1.6.0", "Fixes"}),
              "Hey, your Larkspire Launcher needs an update!\n\nNew Version 1.6.0:\nFixes\n\n"
              "Click 'OK' below and we'll send you off to get the new version!");
}

TEST(Localizer, UpdateCheckFailedNamesTheStatusPage) {
    // GUI_UpdateCheckFailed is called, not read as a constant: it depends on the installed
    // settings, so computeSettings and installSettings must run before it with the production
    // profile.
    SettingsInputs inputs;
    inputs.workingDirectory = "/tmp";
    inputs.profile = productionProfile();
    installSettings(computeSettings(inputs));
    EXPECT_EQ(text::GUI_UpdateCheckFailed(),
              "Uh oh! The update check failed. Check https://status.larkspiregame.com/status for "
              "more information.");
}

} // namespace
} // namespace lks
