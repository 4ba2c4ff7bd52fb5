// The mirror list, the patch manifest and the patcher's process-wide state.

#include <stdexcept>

#include "config/settings.h"
#include "net/http.h"
#include "patcher/Patcher.h"
#include "patcher/patcherstate.h"
#include "platform/console.h"

namespace lks {
namespace {

// Far beyond any real list or manifest; keeps a misbehaving server from filling memory.
constexpr std::uint64_t kMaxMirrorListBytes = std::uint64_t{16} << 20;
constexpr std::uint64_t kMaxManifestBytes = std::uint64_t{256} << 20;

// A mirror list from one source, or why the source gave no usable answer. A reply that is
// JSON but not an array counts as no answer, like one that is not JSON at all.
Result<Json> fetchMirrorList(const std::string& url, std::chrono::milliseconds timeout) {
    std::string body;
    try {
        http::RequestOptions options;
        options.timeout = timeout;
        options.requireSuccess = true;
        options.maxBodyBytes = kMaxMirrorListBytes;
        body = http::get(url, options).body;
    } catch (const std::exception& failure) {
        // Every failure of a source is silent and leads to the next one.
        return fail(failure.what());
    }
    return readMirrorList(body);
}

bool isAscii(const std::string& text) {
    for (const char c : text) {
        if (static_cast<unsigned char>(c) > 0x7f) {
            return false;
        }
    }
    return true;
}

} // namespace

Result<Json> readMirrorList(std::string_view body) {
    Result<Json> list = tryParseJson(body);
    if (list && !list->is_array()) {
        return fail("the mirror list is not a JSON array");
    }
    return list;
}

std::vector<std::string> mirrorUrls(const Json& list) {
    std::vector<std::string> mirrors;
    mirrors.reserve(list.size());
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (!list[i].is_string() || !isAscii(list[i].get_ref<const std::string&>())) {
            throw std::runtime_error("Mirror list entry " + std::to_string(i) +
                                     " is not an ASCII string");
        }
        mirrors.push_back(list[i].get<std::string>());
    }
    return mirrors;
}

std::vector<std::string>& mirrorsState() {
    static std::vector<std::string> mirrors;
    return mirrors;
}

std::optional<Json>& manifestState() {
    static std::optional<Json> manifest;
    return manifest;
}

const std::vector<std::string>& MIRRORS() {
    return mirrorsState();
}

const std::optional<Json>& MANIFEST() {
    return manifestState();
}

void setMirrorsForTesting(std::vector<std::string> mirrors) {
    mirrorsState() = std::move(mirrors);
}

void setManifestForTesting(std::optional<Json> manifest) {
    manifestState() = std::move(manifest);
}

void FetchMirrors() {
    writeLine("Obtaining available mirrors...");
    mirrorsState().clear();
    const Timeouts& limits = timeouts();
    const Settings& config = settings();

    Json list = Json::array();
    if (Result<Json> primary = fetchMirrorList(config.mirrorsUrl, limits.primaryMirrors)) {
        list = std::move(*primary);
        writeLine("Obtained " + std::to_string(list.size()) + " mirrors from remote server.");
    }
    if (list.empty()) {
        if (Result<Json> backup = fetchMirrorList(config.backupMirrorsUrl, limits.backupMirrors)) {
            list = std::move(*backup);
            writeLine("Obtained " + std::to_string(list.size()) +
                      " mirrors from backup remote server.");
        }
    }
    if (list.empty()) {
        list = Json::array({config.fallbackMirror});
        writeLine("Unable to obtain remote mirror list! Using local backup instead.");
    }
    mirrorsState() = mirrorUrls(list);
}

void FetchManifest() {
    http::RequestOptions options;
    options.timeout = timeouts().manifest;
    options.requireSuccess = true;
    options.maxBodyBytes = kMaxManifestBytes;
    Json manifest = parseJson(http::get(settings().manifestUrl, options).body);
    manifestState() = std::move(manifest);
}

} // namespace lks
