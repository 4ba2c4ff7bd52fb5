/*
 * Holds the switchable faults: five plain flags kept as atomics, so request handlers read them
 * without a lock, and a list of stall path prefixes guarded by its own mutex. set and active use
 * the same names, so each entry active returns is accepted again by set.
 */
#include "faults.h"

#include <algorithm>

namespace lks::demo {

std::vector<std::string> Faults::names() {
    return {"mirrors-500",         "corrupt-mirror", "no-content-length",
            "manifest-fails-once", "login-503",      "stall=<path prefix>"};
}

bool Faults::set(const std::string& fault, bool on) {
    if (fault == "mirrors-500") {
        mirrorList500_ = on;
    } else if (fault == "corrupt-mirror") {
        corruptMirror_ = on;
    } else if (fault == "no-content-length") {
        noContentLength_ = on;
    } else if (fault == "manifest-fails-once") {
        manifestFailsOnce_ = on;
    } else if (fault == "login-503") {
        login503_ = on;
    } else if (fault.starts_with("stall=") && fault.size() >= 7 && fault[6] == '/') {
        const std::string prefix = fault.substr(6);
        std::lock_guard lock(stallMutex_);
        std::erase(stallPrefixes_, prefix);
        if (on) {
            stallPrefixes_.push_back(prefix);
        }
    } else {
        return false;
    }
    return true;
}

void Faults::clear() {
    mirrorList500_ = false;
    corruptMirror_ = false;
    noContentLength_ = false;
    manifestFailsOnce_ = false;
    login503_ = false;
    std::lock_guard lock(stallMutex_);
    stallPrefixes_.clear();
}

// exchange reads and clears in one step, so of two racing requests only one sees the failure.
bool Faults::takeManifestFailure() {
    return manifestFailsOnce_.exchange(false);
}

// A path stalls when any prefix begins it: the prefix "/con" matches "/content/x".
bool Faults::stalls(const std::string& path) const {
    std::lock_guard lock(stallMutex_);
    return std::any_of(stallPrefixes_.begin(), stallPrefixes_.end(),
                       [&](const std::string& prefix) { return path.starts_with(prefix); });
}

std::vector<std::string> Faults::active() const {
    std::vector<std::string> result;
    if (mirrorList500_) {
        result.push_back("mirrors-500");
    }
    if (corruptMirror_) {
        result.push_back("corrupt-mirror");
    }
    if (noContentLength_) {
        result.push_back("no-content-length");
    }
    if (manifestFailsOnce_) {
        result.push_back("manifest-fails-once");
    }
    if (login503_) {
        result.push_back("login-503");
    }
    std::lock_guard lock(stallMutex_);
    for (const auto& prefix : stallPrefixes_) {
        result.push_back("stall=" + prefix);
    }
    return result;
}

} // namespace lks::demo
