#pragma once
// Which proxy, if any, one request goes through. Every request of the launcher asks here
// before it starts, so mirror lists, the manifest, game files, the login, the launcher
// information and the news all take the same way out.
//
// The order, first match wins:
//   1. no_proxy (or NO_PROXY) names the host: straight to the server.
//   2. https_proxy, HTTPS_PROXY, all_proxy, ALL_PROXY (for an http address: http_proxy,
//      all_proxy, ALL_PROXY; the upper-case HTTP_PROXY never counts, as CGI programs get
//      it from a request header).
//   3. Any proxy variable is set at all, HTTP_PROXY included: straight to the server. Whoever
//      sets the variables has said how this machine reaches the net.
//   4. The desktop's settings (manual proxies, a PAC file, WPAD), asked through libproxy
//      within a time limit: a PAC file on a dead host must not hold a request for ever.
//      No answer in time: straight to the server, with one line saying so.
// A proxy only ever carries a CONNECT tunnel; TLS runs end to end inside it and is verified
// against the server's own name, so a proxy that answers with its own certificate fails.

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace lks::http {

// The proxy variables of an environment as read at one moment; an empty value counts as
// unset. Only the names listed above are looked at.
struct ProxyEnvironment {
    std::map<std::string, std::string, std::less<>> variables;

    static ProxyEnvironment fromProcess();
};

struct ProxyRoute {
    // A proxy address as libcurl takes it ("http://host:port", "socks5h://host:port"); empty
    // for a direct connection.
    std::string proxy;
    // What chose the route: a variable's name, "desktop", or "default" (nothing set).
    std::string source;
    // The no_proxy list to keep applying to redirects; empty when none.
    std::string noProxy;

    bool direct() const { return proxy.empty(); }
};

// Steps 1 to 3 alone: the route the variables give for url, or none when they leave it to
// the desktop (no proxy variable set).
std::optional<ProxyRoute> proxyFromEnvironment(const ProxyEnvironment& environment,
                                               std::string_view url);

// Whether a no_proxy list names host: "*" names every host; a name names itself and every
// host below it ("example.com" and ".example.com" both name "a.example.com"); an IPv4
// address with a prefix length ("10.0.0.0/8") names the addresses in that range. Case is
// ignored, and so are spaces around entries and brackets around IPv6 addresses.
bool noProxyNames(std::string_view list, std::string_view host);

// A proxy address made fit for a message: without a user name or password.
std::string displayProxy(std::string_view proxy);

// The route for url, through all four steps. The variables are those installed, or the
// process's own read at the first request. Desktop answers are kept per scheme, host and port
// for a few minutes; a lookup that missed its limit is not waited for again meanwhile.
ProxyRoute proxyFor(const std::string& url);

// Replaces the variables proxyFor uses (tests; start-up reads the process's own).
void installProxyEnvironment(ProxyEnvironment environment);
// Where the desktop lookup's limit comes from, asked at each lookup. Without one: 5 seconds.
void setProxyLookupLimit(std::function<std::chrono::milliseconds()> limit);
// Forgets the kept desktop answers (tests).
void forgetDesktopProxyAnswers();

} // namespace lks::http
