// The launcher-version check: the launcher-information file of this platform, compared with
// the running version (macOS and Linux; the update service does this job on Windows).

#include "launcher/launcher.h"

#include <stdexcept>

#include "config/localizer.h"
#include "config/settings.h"
#include "patcher/Patcher.h"

namespace lks {
namespace {

#ifndef _WIN32

// Launcher information is a few hundred bytes; anything far larger is not it.
constexpr std::uint64_t kMaxLauncherInfoBytes = 1 << 20;

std::string platformLauncherInfoUrl() {
    const Settings& s = settings();
    const auto found = s.JSONLauncherDict.find(getPlatform());
    return found != s.JSONLauncherDict.end() ? found->second : s.DefaultJSONLauncherInfo;
}

#endif

std::optional<std::string> optionalText(const Json& object, const char* name) {
    const auto found = object.find(name);
    if (found == object.end() || !found->is_string()) {
        return std::nullopt;
    }
    return found->get<std::string>();
}

} // namespace

LauncherInfo readLauncherInfo(const Json& info) {
    if (!info.is_array() || info.empty() || !info.front().is_object()) {
        throw std::runtime_error("Launcher information is not an array starting with an object");
    }
    const Json& latest = info.front();
    LauncherInfo offered;
    if (const auto found = latest.find("version"); found != latest.end()) {
        if (!found->is_string()) {
            throw std::runtime_error("Launcher information names a version that is not text");
        }
        offered.version = found->get<std::string>();
    }
    offered.rnotes = optionalText(latest, "rnotes");
    offered.update = optionalText(latest, "update");
    return offered;
}

void LKSLauncher::enterCheckForUpdates() {
#ifdef _WIN32
    // The update service checks the launcher's version on Windows.
    request("GetCredentials");
#else
    http::RequestOptions options;
    options.timeout = timeouts().launcherInfo;
    options.requireSuccess = true;
    options.maxBodyBytes = kMaxLauncherInfoBytes;
    if (!settings().caFile.empty()) {
        options.caFile = settings().caFile;
    }
    Result<Json> info = fail("no launcher information");
    try {
        info = tryParseJson(http::get(platformLauncherInfoUrl(), options).body);
    } catch (const http::HttpError& error) {
        // A body that broke off counts as a body that is not JSON; any other failure means
        // the file could not be fetched.
        if (error.kind() != http::ErrorKind::BrokenBody &&
            error.kind() != http::ErrorKind::TooLarge) {
            sendOutput(statusMessage(std::string(text::UnableToCheckForUpdates)));
            dontClearMessage = true;
            request("GetCredentials");
            return;
        }
        info = fail(error.what());
    }
    if (!info) {
        sendOutput(errorMessage("ERR001: " + std::string(text::ERR_JSONParseError)));
        request("GetCredentials");
        return;
    }

    const LauncherInfo latest = readLauncherInfo(*info);
    if (versionCmp(latest.version, version)) {
        sendOutput(Message::record({
            std::int64_t{LAUNCHER_VERSION_UPDATE},
            latest.version,
            latest.rnotes ? Value(*latest.rnotes) : Value(std::monostate{}),
            latest.update.value_or(settings().DefaultDownloadLocation),
        }));
        request("Off");
        return;
    }
    request("GetCredentials");
#endif
}

} // namespace lks
