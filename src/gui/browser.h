#pragma once
// Opening web addresses in the player's browser. Addresses come from the news page and the
// launcher-information file, so only http and https are ever handed to the desktop: a file,
// custom-scheme or script address could start a program instead of a browser.

#include <functional>

class QString;
class QUrl;

namespace lks {

using BrowserOpener = std::function<void(const QUrl& url)>;

// Opens an http or https address with the opener in place (the desktop's browser by
// default). Returns false, opening nothing, for any other address.
bool openInBrowser(const QUrl& url);

// Opens a folder of this machine in the desktop's file manager, through the same opener.
// Only for folders the launcher itself names (the game folder), never for an address.
bool openFolder(const QString& path);

// Replaces the opener (tests record the addresses instead); returns the previous one.
BrowserOpener setBrowserOpener(BrowserOpener opener);

} // namespace lks
