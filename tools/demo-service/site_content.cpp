/*
 * Produces the fixed text the demo service serves; nothing is stored, and each call builds its
 * text anew. sitePage maps an exact path to a Page: the launcher's news fragment as it stands,
 * articles wrapped in one shared template by article(), the banner image or the stylesheet, and
 * nothing for any other path. launcherInfo, appcast and downloadPage build their documents around
 * the given version and the role addresses in SiteAddresses. Absolute addresses are used wherever
 * a link must reach another host, and root-relative links where it stays on the same one.
 */
#include "site_content.h"

#include <map>

#include "codec/json.h"

namespace lks::demo {
namespace {

// Root-relative links and asset references on purpose: the launcher makes those written
// href="/news and url('/assets absolute, and only those.
const char* const kLauncherNews = R"html(<html>
<head><style>
body { color: #f2e8d0; font-family: sans-serif; font-size: 9pt; }
a { color: #ffd27a; }
.banner { background-image: url('/assets/news/winter-banner.svg'); }
</style></head>
<body>
<p class="banner"><b>Winter Festival on the Larkspire coast</b><br>
Lanterns are lit in every harbour town until the new year.
<a href="/news/winter-festival">Read more</a></p>
<p><b>Launcher 1.5.4</b><br>
Faster updates, two-step login and a login queue that tells you how long the wait is.
<a href="/news/launcher-1-5-4">Patch notes</a></p>
<p><b>This is the local demo service.</b> Log in as <i>demo</i> with the password
<i>larkspire</i>; the README lists the other demo accounts.
<a href="/newsletter">Newsletter</a> &middot; <a href="/news">All news</a></p>
</body>
</html>
)html";

// Title and text are put into the HTML as they stand, so the text may carry markup; the "/news"
// listing depends on this. "All news" stays root-relative on the site host, while the download
// link uses the web address.
std::string article(const std::string& title, const std::string& text,
                    const SiteAddresses& addresses) {
    return "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>" + title +
           "</title>\n<link rel=\"stylesheet\" href=\"/assets/site.css\"></head>\n<body>"
           "<header style=\"background-image: url('/assets/news/winter-banner.svg')\">"
           "<h1>" +
           title + "</h1></header>\n<main><p>" + text +
           "</p>\n<p><a href=\"/news\">All news</a> &middot; <a href=\"" + addresses.web +
           "/\">Download the launcher</a></p></main></body></html>\n";
}

// The image served at /assets/news/winter-banner.svg, which both the launcher news and every
// article header refer to.
const char* const kBannerSvg =
    R"svg(<svg xmlns="http://www.w3.org/2000/svg" width="600" height="120" viewBox="0 0 600 120">
<defs><linearGradient id="sky" x1="0" y1="0" x2="0" y2="1">
<stop offset="0" stop-color="#1d2b4f"/><stop offset="1" stop-color="#6b4f8a"/></linearGradient></defs>
<rect width="600" height="120" fill="url(#sky)"/>
<circle cx="90" cy="70" r="9" fill="#ffd27a"/><circle cx="160" cy="55" r="7" fill="#ffb347"/>
<circle cx="240" cy="75" r="8" fill="#ffd27a"/><circle cx="330" cy="50" r="6" fill="#ffe9b0"/>
<text x="380" y="75" fill="#f2e8d0" font-family="sans-serif" font-size="24">Winter Festival</text>
</svg>
)svg";

const char* const kSiteCss =
    R"css(body { background: #141a2e; color: #f2e8d0; font-family: sans-serif; margin: 0; }
header { background-size: cover; padding: 40px 24px; }
main { padding: 0 24px 24px; max-width: 48em; }
a { color: #ffd27a; }
)css";

} // namespace

std::optional<Page> sitePage(const std::string& path, const SiteAddresses& addresses) {
    // Keys must match exactly: "/news/" with a final slash, or a query appended, finds nothing.
    const std::map<std::string, std::pair<std::string, std::string>> articles = {
        {"/news/winter-festival",
         {"Winter Festival",
          "Lanterns are lit in every harbour town of the Larkspire coast until the new year. "
          "Bring a friend and catch the festival fish before it melts."}},
        {"/news/launcher-1-5-4",
         {"Launcher 1.5.4",
          "Updates by patch where one exists, several files at a time, every byte checked. "
          "Two-step login codes and a login queue that tells you how long the wait is."}},
        {"/news",
         {"All news", "<a href=\"/news/winter-festival\">Winter Festival</a><br>"
                      "<a href=\"/news/launcher-1-5-4\">Launcher 1.5.4</a>"}},
        {"/newsletter",
         {"Newsletter", "The newsletter is sent once a month. (The demo service sends none.)"}},
    };
    // The launcher's news is served as the raw fragment, not wrapped in the article template.
    if (path == "/news/launcher") {
        return Page{"text/html; charset=utf-8", kLauncherNews};
    }
    if (const auto found = articles.find(path); found != articles.end()) {
        return Page{"text/html; charset=utf-8",
                    article(found->second.first, found->second.second, addresses)};
    }
    if (path == "/assets/news/winter-banner.svg") {
        return Page{"image/svg+xml", kBannerSvg};
    }
    if (path == "/assets/site.css") {
        return Page{"text/css", kSiteCss};
    }
    // Any other path, including other names below /assets, gets no page.
    return std::nullopt;
}

std::string launcherInfo(const std::string& version, const SiteAddresses& addresses) {
    // An array holding one object: the version, its release-notes line, and the web root with a
    // final "/" as the update address.
    const Json info = Json::array(
        {{{"version", version},
          {"rnotes", "Launcher " + version + ": faster updates and a clearer login queue."},
          {"update", addresses.web + "/"}}});
    // Indented by two spaces per level, with a final newline.
    return info.dump(2) + "\n";
}

// An RSS feed with one item. The release-notes link always points at the launcher-1-5-4 article,
// whatever the version. The enclosure name follows the version: for 1.5.4 it is
// <download>/launcher/windows/LarkspireSetup-1.5.4.exe.
std::string appcast(const std::string& version, const SiteAddresses& addresses) {
    return R"(<?xml version="1.0" encoding="utf-8"?>
<rss version="2.0" xmlns:sparkle="http://www.andymatuschak.org/xml-namespaces/sparkle">
  <channel>
    <title>Larkspire Launcher</title>
    <item>
      <title>Larkspire Launcher )" +
           version + R"(</title>
      <sparkle:releaseNotesLink>)" +
           addresses.site + R"(/news/launcher-1-5-4</sparkle:releaseNotesLink>
      <enclosure url=")" +
           addresses.download + "/launcher/windows/LarkspireSetup-" + version +
           R"(.exe" sparkle:version=")" + version +
           R"(" length="0" type="application/octet-stream"/>
    </item>
  </channel>
</rss>
)";
}

std::string downloadPage(const std::string& version, const SiteAddresses& addresses) {
    // The stylesheet and the News link use absolute site addresses, so they reach the site host
    // whichever host serves this page.
    return "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Download Larkspire"
           "</title>\n<link rel=\"stylesheet\" href=\"" +
           addresses.site + "/assets/site.css\"></head>\n<body><main><h1>Larkspire Launcher " +
           version +
           "</h1>\n<p>This is the local demo service. The launcher you are running is built "
           "from this repository; there is nothing to download here.</p>\n<p><a href=\"" +
           addresses.site + "/news\">News</a></p></main></body></html>\n";
}

} // namespace lks::demo
