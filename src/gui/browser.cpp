/*
 * Sends both addresses and folders through one replaceable opener, held in a function-local static
 * that starts as QDesktopServices::openUrl.
 */
#include "gui/browser.h"

#include <utility>

#include <QDesktopServices>
#include <QString>
#include <QUrl>

namespace lks {
namespace {

BrowserOpener& currentOpener() {
    static BrowserOpener opener = [](const QUrl& url) { QDesktopServices::openUrl(url); };
    return opener;
}

} // namespace

bool openInBrowser(const QUrl& url) {
    const QString scheme = url.scheme().toLower();
    // The scheme is lowercased first, so "HTTPS" passes; an address with no host is refused.
    if (!url.isValid() || (scheme != "http" && scheme != "https") || url.host().isEmpty()) {
        return false;
    }
    currentOpener()(url);
    return true;
}

bool openFolder(const QString& path) {
    if (path.isEmpty()) {
        return false;
    }
    currentOpener()(QUrl::fromLocalFile(path));
    return true;
}

BrowserOpener setBrowserOpener(BrowserOpener opener) {
    return std::exchange(currentOpener(), std::move(opener));
}

} // namespace lks
