/*
 * Computes the launcher's settings from environment variables, the working directory, the
 * executable's location and the build's deployment profile. It keeps them, and the time limits, as
 * process-wide values created on first use. processSettingsInputs gathers the inputs,
 * computeSettings turns them into addresses, paths and a download limit without side effects, and
 * processSettings adds a warning line for a malformed rate. settings() and timeouts() build their
 * value through Installed on first use; a later install replaces it while earlier references stay
 * valid. The player's download choice is kept apart in an atomic, which downloadRateForNextRun
 * weighs against the environment.
 */
#include "config/settings.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

#include "build_config.h"
#include "platform/console.h"

#if defined(__linux__)
#include <unistd.h>
#elif defined(_WIN32)
#include <windows.h>
#elif defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

namespace lks {
namespace {

std::string https(const std::string& host, const std::string& path) {
    return "https://" + host + path;
}

std::string loopback(int port) {
    return "localhost:" + std::to_string(port);
}

std::optional<std::string> environmentValue(const char* name) {
    if (const char* value = std::getenv(name)) {
        return std::string(value);
    }
    return std::nullopt;
}

// Gives an empty path when the location cannot be read, and on any platform not listed. Its
// parent_path is then empty as well.
std::filesystem::path executablePath() {
#if defined(__linux__)
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::filesystem::path() : path;
#elif defined(_WIN32)
    wchar_t buffer[32768];
    const DWORD length = GetModuleFileNameW(nullptr, buffer, 32768);
    return std::filesystem::path(std::wstring(buffer, length));
#elif defined(__APPLE__)
    char buffer[4096];
    uint32_t size = sizeof(buffer);
    return _NSGetExecutablePath(buffer, &size) == 0 ? std::filesystem::path(buffer)
                                                    : std::filesystem::path();
#else
    return {};
#endif
}

// One installed value, read from any thread. Values replaced later are kept alive: a
// reference handed out before stays valid.
template <typename T> class Installed {
public:
    // makeFirst runs while the lock is held, so it must not read the same Installed again, since
    // std::mutex is not recursive. After the first value exists, makeFirst is never called again.
    template <typename MakeFirst> const T& get(MakeFirst makeFirst) {
        std::lock_guard lock(mutex_);
        if (!current_) {
            current_ = std::make_shared<const T>(makeFirst());
        }
        return *current_;
    }

    void install(T values) {
        std::lock_guard lock(mutex_);
        if (current_) {
            // Retired values are never freed, so a reference returned by get stays valid for the
            // life of the process.
            retired_.push_back(current_);
        }
        current_ = std::make_shared<const T>(std::move(values));
    }

private:
    std::mutex mutex_;
    std::shared_ptr<const T> current_;
    std::vector<std::shared_ptr<const T>> retired_;
};

Installed<Settings>& installedSettings() {
    // Allocated once and never deleted, so it is never destroyed at exit.
    static auto* value = new Installed<Settings>;
    return *value;
}

Installed<Timeouts>& installedTimeouts() {
    static auto* value = new Installed<Timeouts>;
    return *value;
}

} // namespace

DeploymentProfile productionProfile() {
    DeploymentProfile profile;
    profile.name = "production";
    profile.hosts = {"www.larkspiregame.com", "larkspiregame.com", "download.larkspiregame.com",
                     "content.larkspiregame.com", "status.larkspiregame.com"};
    profile.loginPort = 443;
    return profile;
}

DeploymentProfile localProfile(int portBase, std::string caFile) {
    DeploymentProfile profile;
    profile.name = "local";
    // Brace order fills the HostRoles fields in turn: web gets portBase, site +1, download +2,
    // content +3 and status +4. loginPort matches the web port.
    profile.hosts = {loopback(portBase), loopback(portBase + 1), loopback(portBase + 2),
                     loopback(portBase + 3), loopback(portBase + 4)};
    profile.loginPort = portBase;
    profile.caFile = std::move(caFile);
    return profile;
}

DeploymentProfile builtInProfile() {
    // LKS_PROFILE_NAME comes from build_config.h. Any name other than "local" gives the production
    // profile.
    if (std::string(LKS_PROFILE_NAME) == "local") {
        return localProfile(LKS_LOCAL_PORT_BASE, LKS_LOCAL_CA_FILE);
    }
    return productionProfile();
}

std::string joinPath(const std::string& base, const std::string& name) {
    if (base.empty()) {
        return name;
    }
    const char last = base.back();
#ifdef _WIN32
    // On Windows either '/' or '\' counts as a trailing separator, and a missing one is supplied
    // as a backslash.
    const bool endsInSeparator = last == '/' || last == '\\';
    return endsInSeparator ? base + name : base + "\\" + name;
#else
    return last == '/' ? base + name : base + "/" + name;
#endif
}

std::optional<std::uint64_t> parseDownloadRate(std::string_view text) {
    std::uint64_t rate = 0;
    // from_chars takes only decimal digits. "2MB" stops early, "-5" and "+5" fail, and a value
    // past 2^64-1 gives result_out_of_range; each of these yields none, as does empty text.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), rate);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return rate;
}

// A malformed value (words, units, a number too large) means no limit, so a typo never stops
// the downloads.
std::uint64_t downloadRateLimit(const std::optional<std::string>& text) {
    return text ? parseDownloadRate(*text).value_or(0) : 0;
}

Settings computeSettings(const SettingsInputs& inputs) {
    const HostRoles& hosts = inputs.profile.hosts;
    Settings s;
    s.Version = "1.5.4";
    s.DefaultAppcast = https(hosts.downloadHost, "/launcher/windows/appcast.xml");
    s.DefaultJSONLauncherInfo = https(hosts.downloadHost, "/launcher/windows/lks_launcher.json");
    s.JSONLauncherDict = {
        {"win32", https(hosts.downloadHost, "/launcher/windows/lks_launcher.json")},
        {"linux2", https(hosts.downloadHost, "/launcher/linux/lks_launcher.json")},
        {"darwin", https(hosts.downloadHost, "/launcher/mac/lks_launcher.json")},
    };
    s.DefaultDownloadLocation = https(hosts.webHost, "/");
    // The login connection names the bare host; a local profile keeps its port apart.
    const std::string webHostName = hosts.webHost.substr(0, hosts.webHost.find(':'));
    s.SSLConnection = {webHostName, inputs.profile.loginPort};
    s.LoginPostLocation = "/api/login?format=json";

    s.maxDownloadRate = downloadRateLimit(inputs.maxDownloadRate);
    // An empty value is the variable unset; a malformed one must not override the player's
    // choice with "no limit".
    const bool rateGiven = inputs.maxDownloadRate && !inputs.maxDownloadRate->empty();
    // "500000" gives a limit of 500000 that overrides the player's choice. "2MB" gives 0 here, no
    // override, and is kept in ignoredDownloadRate for the warning. An empty value sets none of
    // these.
    s.downloadRateFromEnvironment = rateGiven && parseDownloadRate(*inputs.maxDownloadRate);
    if (rateGiven && !s.downloadRateFromEnvironment) {
        s.ignoredDownloadRate = inputs.maxDownloadRate;
    }
    s.ResourcesBaseDir = inputs.resourcesBase.value_or("");
    // PATCHER_BASE wins even when set to empty. Otherwise a packaged build uses the executable's
    // directory, and any other build uses "./".
    if (inputs.patcherBase) {
        s.PatcherBaseDir = *inputs.patcherBase;
    } else if (inputs.packaged) {
        s.PatcherBaseDir = inputs.executableDirectory.string();
    } else {
        s.PatcherBaseDir = "./";
    }
    // An empty base counts as ".". A relative base is resolved against the start-up working
    // directory, so "./" in /home/p gives /home/p/.
    const std::filesystem::path base = s.PatcherBaseDir.empty() ? "." : s.PatcherBaseDir;
    s.installDirectory =
        (base.is_absolute() ? base : inputs.workingDirectory / base).lexically_normal().string();
    const std::filesystem::path store = joinPath(s.PatcherBaseDir, ".users");
    s.UsernameStore =
        (store.is_absolute() ? store : inputs.workingDirectory / store).lexically_normal().string();

    s.mirrorsUrl = https(hosts.webHost, "/api/mirrors");
    s.backupMirrorsUrl = https(hosts.contentHost, "/mirrors.txt");
    s.fallbackMirror = https(hosts.downloadHost, "/patches/");
    s.manifestUrl = https(hosts.contentHost, "/content/patchmanifest.txt");
    s.siteBase = "https://" + hosts.siteHost;
    s.newsUrl = https(hosts.siteHost, "/news/launcher");
    s.statusPageUrl = https(hosts.statusHost, "/status");
    const bool defaultPort = inputs.profile.loginPort == 443;
    s.loginUrl = "https://" + webHostName +
                 (defaultPort ? "" : ":" + std::to_string(inputs.profile.loginPort)) +
                 s.LoginPostLocation;
    s.caFile = inputs.profile.caFile;
    s.profileName = inputs.profile.name;
    return s;
}

bool isPackagedBuild() {
#ifdef LKS_PACKAGED
    return true;
#else
    return false;
#endif
}

SettingsInputs processSettingsInputs() {
    SettingsInputs inputs;
    inputs.resourcesBase = environmentValue("RESOURCES_BASE");
    inputs.patcherBase = environmentValue("PATCHER_BASE");
    inputs.maxDownloadRate = environmentValue("LKS_MAX_DOWNLOAD_RATE");
    std::error_code error;
    inputs.workingDirectory = std::filesystem::current_path(error);
    inputs.packaged = isPackagedBuild();
    inputs.executableDirectory = executablePath().parent_path();
    inputs.profile = builtInProfile();
    return inputs;
}

Settings processSettings() {
    Settings computed = computeSettings(processSettingsInputs());
    if (computed.ignoredDownloadRate) {
        // One line, whatever the value holds.
        std::string value = *computed.ignoredDownloadRate;
        // Control characters, newlines included, become '?', so the warning stays on one line.
        std::replace_if(
            value.begin(), value.end(),
            [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }, '?');
        writeLine("LKS_MAX_DOWNLOAD_RATE=\"" + value +
                  "\" is ignored: it is not a whole number of bytes per second.");
    }
    return computed;
}

const Settings& settings() {
    return installedSettings().get([] { return processSettings(); });
}

void installSettings(Settings values) {
    installedSettings().install(std::move(values));
}

namespace {

// -1: the player has chosen nothing.
std::atomic<std::int64_t>& chosenDownloadRate() {
    // setChosenDownloadRate clamps to the int64 maximum, so no chosen value turns negative and
    // reads as no choice; 2^64-1 is stored as 2^63-1.
    static std::atomic<std::int64_t> rate{-1};
    return rate;
}

} // namespace

void setChosenDownloadRate(std::uint64_t bytesPerSecond) {
    chosenDownloadRate() = static_cast<std::int64_t>(
        std::min<std::uint64_t>(bytesPerSecond, std::numeric_limits<std::int64_t>::max()));
}

void clearChosenDownloadRate() {
    chosenDownloadRate() = -1;
}

std::uint64_t downloadRateForNextRun() {
    const Settings& current = settings();
    const std::int64_t chosen = chosenDownloadRate();
    // A valid environment value wins, then the player's choice, then the settings' limit. From
    // computeSettings that last limit is always 0 here, because a valid rate would have set
    // downloadRateFromEnvironment.
    if (current.downloadRateFromEnvironment || chosen < 0) {
        return current.maxDownloadRate;
    }
    return static_cast<std::uint64_t>(chosen);
}

const Timeouts& timeouts() {
    // The default member values apply until installTimeouts replaces them.
    return installedTimeouts().get([] { return Timeouts(); });
}

void installTimeouts(Timeouts values) {
    installedTimeouts().install(std::move(values));
}

} // namespace lks
