#include "platform/desktopproxy.h"

namespace lks::http {

// No reader of this system's proxy settings yet: only the proxy variables count here.
std::vector<std::string> desktopProxiesFor(const std::string&) {
    return {};
}

} // namespace lks::http
