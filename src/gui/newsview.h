#pragma once
// The service's news inside the window: a read-only, frameless, transparent rich-text view
// filled once from the news page while the panel is built.

#include <QTextBrowser>

#include <optional>
#include <string>
#include <string_view>

class QUrl;

namespace lks {

class NewsView : public QTextBrowser {
    Q_OBJECT

public:
    explicit NewsView(QWidget* parent);

    // Fetches the page and shows it. Returns in every case: a page that cannot be fetched,
    // breaks off or is not UTF-8 leaves the view as it was.
    void setUrl(const QUrl& url);
};

// The page with its root-relative news links and asset references made absolute on
// `siteBase` ("https://" + site host): plain, case-sensitive text replacement of
// `href="/news` and `url('/assets`, nothing else.
std::string absolutizeNewsLinks(std::string page, const std::string& siteBase);

// The body of the news page, or nothing when it cannot be had within the bounds.
std::optional<std::string> fetchNewsPage(const std::string& url);

bool isValidUtf8(std::string_view bytes);

} // namespace lks
