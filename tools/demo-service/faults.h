#pragma once
// Faults the tests switch on to see how the launcher copes with a misbehaving service. Each
// is set from the command line or, while the service runs, from its control endpoint.

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace lks::demo {

class Faults {
public:
    // Names accepted by set(): "mirrors-500", "corrupt-mirror", "no-content-length",
    // "manifest-fails-once", "login-503", and "stall=<path prefix>".
    static std::vector<std::string> names();

    // Switches the named fault on or off; false for an unknown name.
    bool set(const std::string& fault, bool on);
    void clear();

    bool mirrorList500() const { return mirrorList500_; }
    bool corruptMirror() const { return corruptMirror_; }
    bool noContentLength() const { return noContentLength_; }
    bool login503() const { return login503_; }
    // True once per arming: the request that sees it fails, the next ones succeed.
    bool takeManifestFailure();
    // True when a request for this path is to be held without an answer.
    bool stalls(const std::string& path) const;

    // Every fault that is on, as the names set() accepts.
    std::vector<std::string> active() const;

private:
    std::atomic<bool> mirrorList500_{false};
    std::atomic<bool> corruptMirror_{false};
    std::atomic<bool> noContentLength_{false};
    std::atomic<bool> manifestFailsOnce_{false};
    std::atomic<bool> login503_{false};
    mutable std::mutex stallMutex_;
    std::vector<std::string> stallPrefixes_;
};

} // namespace lks::demo
