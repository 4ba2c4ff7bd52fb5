/*
 * Picks the route for one URL: the proxy variables decide first, and only when none is set is the
 * desktop asked through libproxy. A single process-wide ProxyState, guarded by one mutex, holds
 * the installed variables, the optional lookup-limit source and the kept desktop answers. proxyFor
 * reads the process environment at its first call unless installProxyEnvironment ran before.
 * askDesktop runs each lookup on a detached thread and caches it per scheme, host and port. A
 * lookup that once missed its limit makes later callers for that key go direct at once, until the
 * entry expires or is forgotten.
 */
#include "net/proxy.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/console.h"
#include "platform/desktopproxy.h"
#include "platform/thread.h"

namespace lks::http {
namespace {

// Used when setProxyLookupLimit has installed no function.
constexpr std::chrono::milliseconds kDefaultLookupLimit{std::chrono::seconds(5)};
// Long enough that a patch run asks the desktop once per host, short enough that a player who
// changes the settings does not have to restart the launcher.
constexpr std::chrono::minutes kDesktopAnswerLife{5};

// Step 3 of proxyFromEnvironment scans this order, so the first set name here becomes the direct
// route's source.
constexpr std::array kProxyVariables{"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                                     "http_proxy",  "HTTP_PROXY",  "no_proxy",  "NO_PROXY"};

// Each char goes through unsigned char because std::tolower is undefined for negative values other
// than EOF.
std::string lower(std::string_view text) {
    std::string result(text);
    std::transform(result.begin(), result.end(), result.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return result;
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) {
        text.remove_prefix(1);
    }
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
        text.remove_suffix(1);
    }
    return text;
}

struct Address {
    std::string scheme; // lower case
    std::string host;   // lower case, IPv6 without brackets
    std::string port;   // the scheme's default when none is written
};

Address parseAddress(std::string_view url) {
    Address address;
    const auto schemeEnd = url.find("://");
    if (schemeEnd == std::string_view::npos) {
        return address;
    }
    address.scheme = lower(url.substr(0, schemeEnd));
    std::string_view rest = url.substr(schemeEnd + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    // The user part is dropped at the last '@' before the path, so an '@' inside a password does
    // not cut the host short.
    if (const auto at = rest.rfind('@'); at != std::string_view::npos) {
        rest.remove_prefix(at + 1);
    }
    std::string_view port;
    if (rest.starts_with('[')) {
        const auto close = rest.find(']');
        // If no ']' follows, the rest of the authority becomes the host. Otherwise close - 1 is
        // the length between the brackets.
        address.host =
            lower(rest.substr(1, close == std::string_view::npos ? rest.npos : close - 1));
        if (close != std::string_view::npos && close + 1 < rest.size() && rest[close + 1] == ':') {
            port = rest.substr(close + 2);
        }
    } else {
        const auto colon = rest.rfind(':');
        address.host = lower(rest.substr(0, colon));
        if (colon != std::string_view::npos) {
            port = rest.substr(colon + 1);
        }
    }
    // An empty port, as in "host:", also takes the default. Any scheme other than "http" defaults
    // to 443.
    address.port = !port.empty() ? std::string(port) : address.scheme == "http" ? "80" : "443";
    return address;
}

std::optional<std::uint32_t> parseIpv4(std::string_view text) {
    std::uint32_t value = 0;
    int parts = 0;
    while (parts < 4) {
        unsigned part = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), part);
        if (error != std::errc() || end == text.data() || part > 255) {
            return std::nullopt;
        }
        value = (value << 8) | part;
        ++parts;
        text.remove_prefix(static_cast<std::size_t>(end - text.data()));
        if (parts < 4) {
            if (!text.starts_with('.')) {
                return std::nullopt;
            }
            text.remove_prefix(1);
        }
    }
    return text.empty() ? std::optional(value) : std::nullopt;
}

// The host arrives already lower-cased and unbracketed from noProxyNames.
bool entryNames(std::string_view entry, const std::string& host) {
    if (entry.starts_with('[') && entry.ends_with(']')) {
        entry = entry.substr(1, entry.size() - 2);
    }
    if (const auto slash = entry.find('/'); slash != std::string_view::npos) {
        const auto network = parseIpv4(entry.substr(0, slash));
        const auto address = parseIpv4(host);
        // A value of 33 makes a missing or unparsable prefix length fail the range check below.
        unsigned bits = 33;
        const std::string_view length = entry.substr(slash + 1);
        std::from_chars(length.data(), length.data() + length.size(), bits);
        if (!network || !address || bits > 32) {
            return false;
        }
        const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
        return (*network & mask) == (*address & mask);
    }
    while (entry.starts_with('.')) {
        entry.remove_prefix(1);
    }
    const std::string name = lower(entry);
    if (name.empty()) {
        return false;
    }
    // The dot boundary keeps "example.com" from naming "badexample.com".
    return host == name || (host.size() > name.size() && host.ends_with(name) &&
                            host[host.size() - name.size() - 1] == '.');
}

std::optional<std::string> variable(const ProxyEnvironment& environment, std::string_view name) {
    const auto found = environment.variables.find(name);
    // An entry holding only whitespace counts as unset, like an absent one.
    if (found == environment.variables.end() || trimmed(found->second).empty()) {
        return std::nullopt;
    }
    return std::string(trimmed(found->second));
}

// A proxy written without a scheme ("proxy:3128") is an HTTP proxy, as everywhere else.
std::string withScheme(const std::string& proxy) {
    return proxy.find("://") == std::string::npos ? "http://" + proxy : proxy;
}

// libproxy's answer in libcurl's words; none for "direct://" and for kinds libcurl lacks.
std::optional<std::string> curlProxy(const std::string& answer) {
    // An answer without "://" is lowered whole, so it names no known scheme and is skipped.
    const std::string scheme = lower(answer.substr(0, answer.find("://")));
    if (scheme == "http" || scheme == "https" || scheme == "socks4" || scheme == "socks4a" ||
        scheme == "socks5" || scheme == "socks5h") {
        return answer;
    }
    if (scheme == "socks") {
        return "socks5" + answer.substr(scheme.size());
    }
    return std::nullopt;
}

// The first entry that is either direct or usable by libcurl decides. An empty or wholly unusable
// list means direct.
ProxyRoute routeFromDesktopAnswer(const std::vector<std::string>& answer) {
    for (const std::string& entry : answer) {
        if (lower(entry).starts_with("direct://")) {
            return ProxyRoute{"", "desktop", ""};
        }
        if (auto proxy = curlProxy(entry)) {
            return ProxyRoute{std::move(*proxy), "desktop", ""};
        }
    }
    return ProxyRoute{"", "desktop", ""};
}

// Callers share this by shared_ptr, so replacing or clearing the map entry leaves their future
// valid. gaveUp is read and written only under the state mutex.
struct DesktopAnswer {
    std::shared_future<ProxyRoute> route;
    std::chrono::steady_clock::time_point expires;
    bool gaveUp = false;
};

struct ProxyState {
    std::mutex mutex;
    std::optional<ProxyEnvironment> environment;
    std::function<std::chrono::milliseconds()> lookupLimit;
    std::map<std::string, std::shared_ptr<DesktopAnswer>> answers;
};

ProxyState& state() {
    static ProxyState instance;
    return instance;
}

ProxyRoute askDesktop(const std::string& url) {
    const Address address = parseAddress(url);
    const std::string key = address.scheme + "://" + address.host + ":" + address.port;
    ProxyState& shared = state();
    std::shared_ptr<DesktopAnswer> answer;
    std::chrono::milliseconds limit = kDefaultLookupLimit;
    {
        std::lock_guard lock(shared.mutex);
        const auto now = std::chrono::steady_clock::now();
        // operator[] inserts an empty pointer for a key not seen before, which the test below
        // treats like an expired entry.
        auto& kept = shared.answers[key];
        if (!kept || kept->expires < now) {
            // The lookup runs on a thread of its own, so a desktop that never answers costs
            // that thread and not the request.
            auto promise = std::make_shared<std::promise<ProxyRoute>>();
            kept = std::make_shared<DesktopAnswer>();
            kept->route = promise->get_future().share();
            kept->expires = now + kDesktopAnswerLife;
            startDetachedThread("Proxy-Lookup", [promise, url] {
                ProxyRoute route;
                // Catching everything guarantees set_value runs, so no waiter blocks on a promise
                // left unfulfilled.
                try {
                    route = routeFromDesktopAnswer(desktopProxiesFor(url));
                } catch (...) {
                    route = ProxyRoute{"", "desktop", ""};
                }
                promise->set_value(std::move(route));
            });
        }
        answer = kept;
        // Read under the lock because setProxyLookupLimit may swap the function concurrently.
        if (shared.lookupLimit) {
            limit = shared.lookupLimit();
        }
    }
    const bool ready =
        answer->route.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready;
    if (ready) {
        return answer->route.get();
    }
    {
        std::lock_guard lock(shared.mutex);
        if (answer->gaveUp) {
            return ProxyRoute{"", "desktop (no answer)", ""};
        }
    }
    // The wait runs without the lock, so other hosts' lookups are not held up. Callers already
    // waiting when the first one times out still wait their full limit.
    if (answer->route.wait_for(limit) == std::future_status::ready) {
        return answer->route.get();
    }
    std::lock_guard lock(shared.mutex);
    // Only the first caller to time out writes the line.
    if (!answer->gaveUp) {
        answer->gaveUp = true;
        writeLine("The desktop's proxy settings gave no answer for " + key + " within " +
                  std::to_string(limit.count()) + " ms: connecting directly.");
    }
    return ProxyRoute{"", "desktop (no answer)", ""};
}

} // namespace

ProxyEnvironment ProxyEnvironment::fromProcess() {
    ProxyEnvironment environment;
    for (const char* name : kProxyVariables) {
        // Empty values are skipped, matching the rule that empty counts as unset.
        if (const char* value = std::getenv(name); value != nullptr && *value != '\0') {
            environment.variables.emplace(name, value);
        }
    }
    return environment;
}

bool noProxyNames(std::string_view list, std::string_view host) {
    std::string name = lower(trimmed(host));
    // Brackets are stripped only after trimming and lowering, so " [::1] " becomes "::1".
    if (name.size() > 1 && name.front() == '[' && name.back() == ']') {
        name = name.substr(1, name.size() - 2);
    }
    while (!list.empty()) {
        const auto comma = list.find(',');
        const std::string_view entry = trimmed(list.substr(0, comma));
        // Empty entries, as in "a,,b", are skipped. "*" must be the whole trimmed entry.
        if (entry == "*" || (!entry.empty() && entryNames(entry, name))) {
            return true;
        }
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    }
    return false;
}

std::string displayProxy(std::string_view proxy) {
    const auto schemeEnd = proxy.find("://");
    const std::size_t hostStart = schemeEnd == std::string_view::npos ? 0 : schemeEnd + 3;
    const auto hostEnd = proxy.find_first_of("/?#", hostStart);
    const std::string_view authority = proxy.substr(hostStart, hostEnd - hostStart);
    const auto at = authority.rfind('@');
    std::string shown(proxy.substr(0, hostStart));
    shown += at == std::string_view::npos ? authority : authority.substr(at + 1);
    return shown;
}

std::optional<ProxyRoute> proxyFromEnvironment(const ProxyEnvironment& environment,
                                               std::string_view url) {
    const Address address = parseAddress(url);
    std::string noProxy;
    // Lower case wins: once no_proxy is set, NO_PROXY is never read.
    for (const char* name : {"no_proxy", "NO_PROXY"}) {
        if (auto list = variable(environment, name)) {
            if (noProxyNames(*list, address.host)) {
                return ProxyRoute{"", name, *list};
            }
            noProxy = *list;
            break;
        }
    }
    const std::vector<const char*> names =
        address.scheme == "http"
            ? std::vector<const char*>{"http_proxy", "all_proxy", "ALL_PROXY"}
            : std::vector<const char*>{"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};
    for (const char* name : names) {
        if (auto proxy = variable(environment, name)) {
            return ProxyRoute{withScheme(*proxy), name, noProxy};
        }
    }
    // Both forms of no_proxy are skipped here. So for an http URL with only https_proxy set, the
    // route is direct with source "https_proxy".
    for (const char* name : kProxyVariables) {
        const std::string_view asked(name);
        if (!asked.ends_with("no_proxy") && !asked.ends_with("NO_PROXY") &&
            variable(environment, asked)) {
            return ProxyRoute{"", name, noProxy};
        }
    }
    return std::nullopt;
}

ProxyRoute proxyFor(const std::string& url) {
    ProxyState& shared = state();
    std::optional<ProxyRoute> fromEnvironment;
    {
        std::lock_guard lock(shared.mutex);
        if (!shared.environment) {
            shared.environment = ProxyEnvironment::fromProcess();
        }
        fromEnvironment = proxyFromEnvironment(*shared.environment, url);
    }
    // askDesktop runs after the lock is released because it locks the same non-recursive mutex
    // itself.
    return fromEnvironment ? std::move(*fromEnvironment) : askDesktop(url);
}

void installProxyEnvironment(ProxyEnvironment environment) {
    std::lock_guard lock(state().mutex);
    // This affects later proxyFor calls only; kept desktop answers stay.
    state().environment = std::move(environment);
}

void setProxyLookupLimit(std::function<std::chrono::milliseconds()> limit) {
    std::lock_guard lock(state().mutex);
    state().lookupLimit = std::move(limit);
}

void forgetDesktopProxyAnswers() {
    std::lock_guard lock(state().mutex);
    // Callers already waiting keep their shared answer, and running lookups still fulfil their own
    // promises.
    state().answers.clear();
}

} // namespace lks::http
