#pragma once
// The fixed pages of the demo service: the news page the launcher shows and the pages and
// assets its links point to, the launcher-information files, the update feed and the
// download page.

#include <optional>
#include <string>

namespace lks::demo {

struct Page {
    std::string contentType;
    std::string body;
};

struct SiteAddresses {
    std::string web; // "https://localhost:<port>" of each role, without a final "/"
    std::string site;
    std::string download;
};

// "/news/launcher" and everything below "/news", "/newsletter" and "/assets" on the site host.
std::optional<Page> sitePage(const std::string& path, const SiteAddresses& addresses);

// The launcher-information file: a newer version than the launcher's own makes it offer
// the download page.
std::string launcherInfo(const std::string& version, const SiteAddresses& addresses);
std::string appcast(const std::string& version, const SiteAddresses& addresses);
std::string downloadPage(const std::string& version, const SiteAddresses& addresses);

} // namespace lks::demo
