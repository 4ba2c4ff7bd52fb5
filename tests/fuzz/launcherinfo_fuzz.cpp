// libFuzzer target for the launcher-information reader and the version comparison it feeds:
// the body as it arrives, the first element of its array, and `versionCmp` against the
// running version. A body that is JSON of another shape, and a version with a part that is
// not a whole number, are the unexpected failures the crash guard takes (std::runtime_error,
// std::invalid_argument); nothing else may escape. Properties: absent members read as the
// defaults; no version is newer than itself; of two versions at most one is newer than the
// other; a version another length than the running one is never offered.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

#include "launcher/launcher.h"

namespace {

const std::string kRunning = "1.5.4";

std::size_t parts(const std::string& version) {
    std::size_t count = 1;
    for (const char c : version) {
        count += c == '.' ? 1 : 0;
    }
    return count;
}

void checkComparison(const std::string& remote) {
    bool newer = false;
    try {
        newer = lks::versionCmp(remote, kRunning);
    } catch (const std::invalid_argument&) {
        return;
    }
    if (newer && parts(remote) != parts(kRunning)) {
        std::abort();
    }
    try {
        if (lks::versionCmp(remote, remote) || (newer && lks::versionCmp(kRunning, remote))) {
            std::abort();
        }
    } catch (const std::invalid_argument&) {
        // Against itself every part is read, also those the first comparison never reached.
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    const lks::Result<lks::Json> info = lks::tryParseJson(body);
    if (!info) {
        return 0;
    }
    lks::LauncherInfo latest;
    try {
        latest = lks::readLauncherInfo(*info);
    } catch (const std::runtime_error&) {
        return 0;
    }
    const lks::Json& first = info->front();
    if ((!first.contains("version") && latest.version != "0.0.0") ||
        (!first.contains("rnotes") && latest.rnotes) ||
        (!first.contains("update") && latest.update)) {
        std::abort();
    }
    checkComparison(latest.version);
    return 0;
}
