#pragma once
// The launcher's built-in configuration. Values are computed once at start-up by a pure
// function of the environment and the deployment profile, installed, and read-only after.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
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

// LKS_MAX_DOWNLOAD_RATE read as bytes per second: whole decimal digits; anything else means
// no limit (0).
std::uint64_t downloadRateLimit(const std::optional<std::string>& text);

// Inputs of this process: its environment, working directory, executable and profile.
SettingsInputs processSettingsInputs();

// The installed settings; computes them from processSettingsInputs() on first use.
const Settings& settings();
// Installs settings for the rest of the process (start-up, or a test with its own values).
void installSettings(Settings values);

// True in a build made to be installed as a package.
bool isPackagedBuild();

// "base" joined with "name" by the platform's path rule: a separator between the two unless
// the base is empty or already ends in one.
std::string joinPath(const std::string& base, const std::string& name);

} // namespace lks
