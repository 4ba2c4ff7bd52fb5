/*
 * Checks how computeSettings derives paths from its inputs and the build kind, the fixed values of
 * the production and local profiles, how processSettings reads a download rate from the real
 * environment and reports a bad one, and how joinPath joins paths. The path cases feed one
 * parameterized test. Its working and executable directories are fixed, so only the base variables
 * and the packaged flag vary between rows.
 */
#include "config/settings.h"

#include <algorithm>
#include <cstdlib>

#include <gtest/gtest.h>

#include "platform/console.h"

namespace lks {
namespace {

// One row of the path table. An unset optional means the variable is absent, while an empty string
// means it is set but empty; the rows show these two are handled differently.
struct SettingsCase {
    const char* title;
    std::optional<std::string> resourcesBase;
    std::optional<std::string> patcherBase;
    bool packaged;
    std::string expectedResources;
    std::string expectedPatcher;
    std::string expectedStore;
    // Where the patch run and the game launch work: the base made absolute at start-up.
    std::string expectedInstall;
};

class SettingsTable : public ::testing::TestWithParam<SettingsCase> {};

TEST_P(SettingsTable, PathsFollowTheEnvironmentAndTheBuildKind) {
    // Each field of the row is copied into the inputs unchanged, and the title is streamed into
    // every failure so a broken row can be told apart.
    const SettingsCase& c = GetParam();
    SettingsInputs inputs;
    inputs.resourcesBase = c.resourcesBase;
    inputs.patcherBase = c.patcherBase;
    inputs.workingDirectory = "/home/player/start";
    inputs.packaged = c.packaged;
    inputs.executableDirectory = "/opt/larkspire/bin";
    inputs.profile = productionProfile();
    const Settings s = computeSettings(inputs);
    EXPECT_EQ(s.ResourcesBaseDir, c.expectedResources) << c.title;
    EXPECT_EQ(s.PatcherBaseDir, c.expectedPatcher) << c.title;
    EXPECT_EQ(s.UsernameStore, c.expectedStore) << c.title;
    EXPECT_EQ(s.installDirectory, c.expectedInstall) << c.title;
}

// Worked rows: with "../games/./lark/" and the working directory /home/player/start, the install
// directory becomes /home/player/games/lark/, trailing slash kept, while PatcherBaseDir keeps the
// raw text. A packaged build with no base falls back to the executable directory, but an empty
// base does not: it uses the working directory.
INSTANTIATE_TEST_SUITE_P(
    Environment, SettingsTable,
    ::testing::Values(
        SettingsCase{"nothing set", std::nullopt, std::nullopt, false, "", "./",
                     "/home/player/start/.users", "/home/player/start/"},
        SettingsCase{"packaged, base unset", std::nullopt, std::nullopt, true, "",
                     "/opt/larkspire/bin", "/opt/larkspire/bin/.users", "/opt/larkspire/bin"},
        SettingsCase{"packaged, base empty", std::nullopt, std::string(), true, "", "",
                     "/home/player/start/.users", "/home/player/start/"},
        SettingsCase{"relative base", std::nullopt, std::string("game"), false, "", "game",
                     "/home/player/start/game/.users", "/home/player/start/game"},
        SettingsCase{"base with dot-dot", std::nullopt, std::string("../games/./lark/"), false, "",
                     "../games/./lark/", "/home/player/games/lark/.users",
                     "/home/player/games/lark/"},
        SettingsCase{"absolute base", std::nullopt, std::string("/srv/lark"), false, "",
                     "/srv/lark", "/srv/lark/.users", "/srv/lark"},
        SettingsCase{"absolute base with dot-dot", std::nullopt, std::string("/srv/x/../lark"),
                     true, "", "/srv/x/../lark", "/srv/lark/.users", "/srv/lark"},
        SettingsCase{"resources set empty", std::string(), std::nullopt, false, "", "./",
                     "/home/player/start/.users", "/home/player/start/"},
        SettingsCase{"resources set", std::string("/usr/share/lark"), std::nullopt, false,
                     "/usr/share/lark", "./", "/home/player/start/.users", "/home/player/start/"}));

TEST(Settings, FixedValuesAndAddressesOfTheProductionProfile) {
    SettingsInputs inputs;
    inputs.workingDirectory = "/tmp";
    inputs.profile = productionProfile();
    const Settings s = computeSettings(inputs);
    EXPECT_EQ(s.Version, "1.5.4");
    EXPECT_EQ(s.LoginPostLocation, "/api/login?format=json");
    EXPECT_EQ(s.SSLConnection.first, "www.larkspiregame.com");
    EXPECT_EQ(s.SSLConnection.second, 443);
    EXPECT_EQ(s.DefaultDownloadLocation, "https://www.larkspiregame.com/");
    EXPECT_EQ(s.DefaultAppcast, "https://download.larkspiregame.com/launcher/windows/appcast.xml");
    EXPECT_EQ(s.DefaultJSONLauncherInfo,
              "https://download.larkspiregame.com/launcher/windows/lks_launcher.json");
    // Exactly three entries. Two of them are checked by key, and the win64 key must be absent.
    EXPECT_EQ(s.JSONLauncherDict.size(), 3u);
    EXPECT_EQ(s.JSONLauncherDict.at("linux2"),
              "https://download.larkspiregame.com/launcher/linux/lks_launcher.json");
    EXPECT_EQ(s.JSONLauncherDict.at("darwin"),
              "https://download.larkspiregame.com/launcher/mac/lks_launcher.json");
    EXPECT_EQ(s.JSONLauncherDict.count("win64"), 0u);
    EXPECT_EQ(s.loginUrl, "https://www.larkspiregame.com/api/login?format=json");
    EXPECT_EQ(s.fallbackMirror, "https://download.larkspiregame.com/patches/");
    // The production profile names no CA file; only the local profile sets one.
    EXPECT_TRUE(s.caFile.empty());
}

TEST(Settings, LocalProfileKeepsEveryRoleOnLoopbackAndTrustsOnlyItsCa) {
    SettingsInputs inputs;
    inputs.workingDirectory = "/tmp";
    // With port base 47100, login uses the base itself, news uses base plus one and the manifest
    // uses base plus three, as the expected values show.
    inputs.profile = localProfile(47100, "/tmp/ca.pem");
    const Settings s = computeSettings(inputs);
    EXPECT_EQ(s.SSLConnection.first, "localhost");
    EXPECT_EQ(s.SSLConnection.second, 47100);
    EXPECT_EQ(s.loginUrl, "https://localhost:47100/api/login?format=json");
    EXPECT_EQ(s.newsUrl, "https://localhost:47101/news/launcher");
    EXPECT_EQ(s.manifestUrl, "https://localhost:47103/content/patchmanifest.txt");
    EXPECT_EQ(s.caFile, "/tmp/ca.pem");
}

// A value that is no number of bytes per second is named in one line and ignored, so the
// player's own choice holds instead of "no limit".
TEST(Settings, AMalformedDownloadRateIsNamedAndIgnored) {
    struct Row {
        const char* value;
        // A value for rows whose input is accepted; none for rows that must be rejected.
        std::optional<std::uint64_t> rate; // none: ignored
    };
    // Accepted rows are plain digits, including zero. Rejected rows are a unit suffix, a sign, a
    // leading space, a decimal point, 2^64 (one past the unsigned 64-bit maximum) and an embedded
    // newline.
    for (const Row& row :
         {Row{"2500000", 2'500'000}, Row{"0", 0}, Row{"2MB", std::nullopt}, Row{"-1", std::nullopt},
          Row{" 100", std::nullopt}, Row{"1.5", std::nullopt},
          Row{"18446744073709551616", std::nullopt}, Row{"2\nMB", std::nullopt}}) {
        SCOPED_TRACE(row.value);
        // The final argument 1 overwrites the value left by the previous row.
        ASSERT_EQ(setenv("LKS_MAX_DOWNLOAD_RATE", row.value, 1), 0);
        // Collects the lines written while it lives, so the warning can be compared exactly.
        ScopedLineCapture lines;
        const Settings s = processSettings();
        // The variable is unset at once so it cannot leak into later rows or tests.
        unsetenv("LKS_MAX_DOWNLOAD_RATE");
        EXPECT_EQ(s.downloadRateFromEnvironment, row.rate.has_value());
        // A rejected value leaves the rate at 0. "0" is also accepted as 0, so only
        // downloadRateFromEnvironment tells the two cases apart.
        EXPECT_EQ(s.maxDownloadRate, row.rate.value_or(0));
        if (row.rate) {
            EXPECT_TRUE(lines.lines().empty());
            continue;
        }
        std::string shown = row.value;
        // The warning shows each newline as '?', so "2\nMB" appears as "2?MB" and the message
        // stays on one line.
        std::replace(shown.begin(), shown.end(), '\n', '?');
        EXPECT_EQ(lines.lines(),
                  std::vector<std::string>{"LKS_MAX_DOWNLOAD_RATE=\"" + shown +
                                           "\" is ignored: it is not a whole number of bytes "
                                           "per second."});
    }
}

TEST(Settings, JoinPathPutsOneSeparatorBetween) {
    // An empty base gives the name alone, not "/.users". A base that already ends in a slash gets
    // no second slash.
    EXPECT_EQ(joinPath("", ".users"), ".users");
    EXPECT_EQ(joinPath("./", ".users"), "./.users");
    EXPECT_EQ(joinPath("game", ".users"), "game/.users");
}

} // namespace
} // namespace lks
