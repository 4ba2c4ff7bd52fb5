#pragma once
// The launcher's built-in configuration. Values are computed once at start-up by a pure
// function of the environment and the deployment profile, installed, and read-only after.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace lks {

// Where the five host roles live. Each host is "name" or "name:port".
struct HostRoles {
    std::string webHost;
    std::string siteHost;
    std::string downloadHost;
    std::string contentHost;
    std::string statusHost;
};

struct DeploymentProfile {
    std::string name; // "production" or "local"
    HostRoles hosts;
    int loginPort = 443; // the port of SSLConnection
    std::string caFile;  // CA bundle to trust; empty: the platform's authorities
};

DeploymentProfile productionProfile();
// Every role on its own loopback port from portBase on, trusting only caFile.
DeploymentProfile localProfile(int portBase, std::string caFile);
// The profile chosen when this build was configured.
DeploymentProfile builtInProfile();

struct Settings {
    std::string Version;
    std::string DefaultAppcast;
    std::string DefaultJSONLauncherInfo;
    std::map<std::string, std::string> JSONLauncherDict;
    std::string DefaultDownloadLocation;
    std::pair<std::string, int> SSLConnection;
    std::string LoginPostLocation;
    std::string ResourcesBaseDir;
    std::string PatcherBaseDir;
    std::string UsernameStore;
    // PatcherBaseDir made absolute once, against the working directory at start-up. The
    // game launch makes the game directory current, so a relative base used later would
    // name a directory inside it; the patch run and the launch use this path instead.
    std::string installDirectory;

    // Addresses derived from the host roles, named here so no other unit builds them.
    std::string mirrorsUrl;       // primary mirror list
    std::string backupMirrorsUrl; // backup mirror list
    std::string fallbackMirror;   // built-in mirror
    std::string manifestUrl;
    std::string newsUrl;
    std::string siteBase; // "https://" + site host, put in front of news links
    std::string statusPageUrl;
    std::string loginUrl; // https://SSLConnection + LoginPostLocation
    std::string caFile;   // what every request trusts; empty: the platform's
    std::string profileName;
    // The most all game downloads together may receive per second (LKS_MAX_DOWNLOAD_RATE,
    // for players who share a line); 0: no limit.
    std::uint64_t maxDownloadRate = 0;
    // LKS_MAX_DOWNLOAD_RATE was given: it holds for this start over the player's own choice.
    bool downloadRateFromEnvironment = false;
    // LKS_MAX_DOWNLOAD_RATE as given when it is no number of bytes per second ("2MB"): it is
    // ignored, and the player's choice holds.
    std::optional<std::string> ignoredDownloadRate;
};

struct SettingsInputs {
    std::optional<std::string> resourcesBase;   // RESOURCES_BASE, if set (possibly empty)
    std::optional<std::string> patcherBase;     // PATCHER_BASE, if set (possibly empty)
    std::optional<std::string> maxDownloadRate; // LKS_MAX_DOWNLOAD_RATE, if set
    std::filesystem::path workingDirectory;
    bool packaged = false;
    std::filesystem::path executableDirectory; // used in a packaged build
    DeploymentProfile profile;
};

Settings computeSettings(const SettingsInputs& inputs);

// LKS_MAX_DOWNLOAD_RATE read as bytes per second: whole decimal digits; none for anything else.
std::optional<std::uint64_t> parseDownloadRate(std::string_view text);
// The same with 0 (no limit) for a missing or malformed value.
std::uint64_t downloadRateLimit(const std::optional<std::string>& text);

// The download limit the player chose in the window (bytes per second, 0: no limit), for the
// patch runs from now on. Kept apart from the settings, which never change after start-up.
void setChosenDownloadRate(std::uint64_t bytesPerSecond);
// Forgets the player's choice (a test's clean slate).
void clearChosenDownloadRate();
// The limit the next patch run keeps to: LKS_MAX_DOWNLOAD_RATE when it was given, else the
// player's choice, else the settings' maxDownloadRate.
std::uint64_t downloadRateForNextRun();

// Inputs of this process: its environment, working directory, executable and profile.
SettingsInputs processSettingsInputs();
// The settings of this process's inputs, as settings() first computes them: a line on
// standard output names each value of the environment that is ignored.
Settings processSettings();

// The installed settings; computes them from processSettingsInputs() on first use.
const Settings& settings();
// Installs settings for the rest of the process (start-up, or a test with its own values).
void installSettings(Settings values);

// Every time limit the launcher waits under, in one place: a dead or silent peer must never
// keep a wait alive for ever, and tests shorten these instead of waiting out the real ones.
// Installed and read like the settings; each wait reads the value current when it starts.
struct Timeouts {
    // The account server: connecting, and every wait for its reply.
    std::chrono::milliseconds loginConnect{std::chrono::seconds(15)};
    std::chrono::milliseconds login{std::chrono::seconds(60)};
    // The launcher information (connecting and every wait for data).
    std::chrono::milliseconds launcherInfo{std::chrono::seconds(10)};
    // The mirror lists and the patch manifest: the connection or any piece of data.
    std::chrono::milliseconds primaryMirrors{std::chrono::seconds(20)};
    std::chrono::milliseconds backupMirrors{std::chrono::seconds(10)};
    std::chrono::milliseconds manifest{std::chrono::seconds(5)};
    // A game download that receives no data this long fails that mirror.
    std::chrono::milliseconds downloadStall{std::chrono::seconds(30)};
    // A game download slower than this on average over the window is stalled as well: a
    // mirror that trickles a byte now and then is never silent for long.
    std::uint64_t downloadSlowestRate = 1024;
    std::chrono::milliseconds downloadSlowWindow{std::chrono::seconds(60)};
    // One call to the credential store. A service that never answers is not a missing one.
    std::chrono::milliseconds credentialCall{std::chrono::seconds(5)};
    // An unlock puts the keyring's password prompt in front of the player, who may need a
    // while to type it: minutes, not seconds, but still bounded for a prompt nobody sees.
    std::chrono::milliseconds credentialPrompt{std::chrono::minutes(10)};
    // The news page: every wait for data, and the whole read.
    std::chrono::milliseconds newsWait{std::chrono::seconds(5)};
    std::chrono::milliseconds newsWhole{std::chrono::seconds(15)};
    // Reading the desktop's proxy settings for one host, a PAC file fetch included; past it
    // the request goes straight to the server.
    std::chrono::milliseconds proxyLookup{std::chrono::seconds(5)};
};

// The installed time limits; the defaults above until something else is installed.
const Timeouts& timeouts();
// Installs time limits for the rest of the process (a test with shorter ones).
void installTimeouts(Timeouts values);

// True in a build made to be installed as a package.
bool isPackagedBuild();

// "base" joined with "name" by the platform's path rule: a separator between the two unless
// the base is empty or already ends in one.
std::string joinPath(const std::string& base, const std::string& name);

} // namespace lks
