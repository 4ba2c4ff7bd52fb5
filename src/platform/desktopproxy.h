#pragma once
// The desktop's own proxy settings for one address, one implementation per operating system
// (libproxy on Linux: GNOME and KDE settings, PAC files and WPAD).

#include <string>
#include <vector>

namespace lks::http {

// The proxies the desktop names for url, most preferred first, in libproxy's form:
// "direct://", "http://host:port", "socks5://host:port", ... Empty when the desktop has
// nothing to say. May block for as long as the desktop's settings take to read (fetching a
// PAC file has no limit of its own): callers bound the wait.
std::vector<std::string> desktopProxiesFor(const std::string& url);

} // namespace lks::http
