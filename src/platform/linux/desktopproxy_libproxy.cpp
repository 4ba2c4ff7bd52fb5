#include "platform/desktopproxy.h"

#include <proxy.h>

namespace lks::http {
namespace {

// One factory for the process: it keeps the PAC file it fetched, and serialises its own calls.
pxProxyFactory* factory() {
    static pxProxyFactory* const instance = px_proxy_factory_new();
    return instance;
}

} // namespace

std::vector<std::string> desktopProxiesFor(const std::string& url) {
    pxProxyFactory* const proxies = factory();
    if (proxies == nullptr) {
        return {};
    }
    char** answer = px_proxy_factory_get_proxies(proxies, url.c_str());
    if (answer == nullptr) {
        return {};
    }
    std::vector<std::string> result;
    for (char** entry = answer; *entry != nullptr; ++entry) {
        result.emplace_back(*entry);
    }
    px_proxy_factory_free_proxies(answer);
    return result;
}

} // namespace lks::http
