#pragma once
// The service's news inside the window: a read-only, frameless, transparent rich-text view
// filled once from the news page. The page is fetched off the window thread, so the window
// shows at once and the view fills in when the page arrives.

#include <optional>
#include <string>
#include <string_view>

#include <QTextBrowser>

class QUrl;

namespace lks {

class NewsView : public QTextBrowser {
    Q_OBJECT

public:
    explicit NewsView(QWidget* parent);

    // Starts fetching the page and returns at once; the page is shown when it arrives. A
    // page that cannot be fetched, breaks off or is not UTF-8 leaves the view as it was.
    void setUrl(const QUrl& url);
    // True from setUrl until the page is shown or has failed.
    bool fetching() const { return fetching_; }

private:
    void showPage(const std::optional<std::string>& page, const std::string& siteBase);

    bool fetching_ = false;
};

// The page with its root-relative news links and asset references made absolute on
// `siteBase` ("https://" + site host): plain, case-sensitive text replacement of
// `href="/news` and `url('/assets`, nothing else.
std::string absolutizeNewsLinks(std::string page, const std::string& siteBase);

// The body of the news page, or nothing when it cannot be had within the bounds.
std::optional<std::string> fetchNewsPage(const std::string& url);

} // namespace lks
