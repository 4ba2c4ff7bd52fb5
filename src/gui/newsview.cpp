#include "gui/newsview.h"

#include <chrono>
#include <exception>
#include <functional>
#include <memory>

#include <QMetaObject>
#include <QPointer>
#include <QUrl>

#include "codec/utf8.h"
#include "config/settings.h"
#include "gui/browser.h"
#include "gui/styles.h"
#include "net/http.h"
#include "platform/console.h"
#include "platform/thread.h"

namespace lks {
namespace {

constexpr std::uint64_t kMaxPageBytes = 4 * 1024 * 1024;

void replaceAll(std::string& text, std::string_view from, const std::string& to) {
    std::size_t at = 0;
    while ((at = text.find(from, at)) != std::string::npos) {
        text.replace(at, from.size(), to);
        at += to.size();
    }
}

} // namespace

NewsView::NewsView(QWidget* parent) : QTextBrowser(parent) {
    setReadOnly(true);
    // Clicks are routed through our own opener, which only hands http and https addresses to
    // the browser; the view itself never navigates (a file: link would show a local file).
    setOpenLinks(false);
    setOpenExternalLinks(false);
    connect(this, &QTextBrowser::anchorClicked, this, [](const QUrl& url) { openInBrowser(url); });
    setTextBackgroundColor(Qt::transparent);
    viewport()->setAutoFillBackground(false);
    setStyleSheet(styles::NEWSVIEW_CSS);
    viewport()->setStyleSheet(styles::NEWSVIEW_CSS);
    setFrameShape(QFrame::NoFrame);
}

void NewsView::setUrl(const QUrl& url) {
    fetching_ = true;
    // The answer comes back through an object of the window thread that the fetch keeps alive
    // until it has posted; a view closed meanwhile is simply not filled in.
    const std::shared_ptr<QObject> courier(new QObject,
                                           [](QObject* object) { object->deleteLater(); });
    std::function<void(const std::optional<std::string>&)> deliver =
        [view = QPointer<NewsView>(this),
         siteBase = settings().siteBase](const std::optional<std::string>& page) {
            if (view) {
                view->showPage(page, siteBase);
            }
        };
    startDetachedThread("News-Fetch", [address = url.toString().toStdString(), courier,
                                       deliver = std::move(deliver)]() mutable {
        std::optional<std::string> page = fetchNewsPage(address);
        QMetaObject::invokeMethod(
            courier.get(),
            [deliver = std::move(deliver), page = std::move(page)] { deliver(page); },
            Qt::QueuedConnection);
    });
}

void NewsView::showPage(const std::optional<std::string>& page, const std::string& siteBase) {
    fetching_ = false;
    if (page) {
        setHtml(QString::fromStdString(absolutizeNewsLinks(*page, siteBase)));
    }
}

std::string absolutizeNewsLinks(std::string page, const std::string& siteBase) {
    replaceAll(page, R"(href="/news)", R"(href=")" + siteBase + "/news");
    replaceAll(page, "url('/assets", "url('" + siteBase + "/assets");
    return page;
}

std::optional<std::string> fetchNewsPage(const std::string& url) {
    using Clock = std::chrono::steady_clock;
    // A dead or slow news host must not keep a fetch (and its thread) alive for ever: each
    // wait is bounded, and so is the whole read.
    const Timeouts& limits = timeouts();
    const auto deadline = Clock::now() + limits.newsWhole;
    http::RequestOptions options;
    options.timeout = limits.newsWait;
    options.maxBodyBytes = kMaxPageBytes;
    std::string body;
    try {
        const long status = http::getStreamed(
            url, options, [](long code, const http::Headers&) { return code >= 200 && code < 300; },
            [&](std::string_view piece) {
                if (Clock::now() > deadline || body.size() + piece.size() > kMaxPageBytes) {
                    return false;
                }
                body.append(piece);
                return true;
            });
        if (status < 200 || status >= 300) {
            return std::nullopt;
        }
    } catch (const std::exception& failure) {
        writeLine(std::string("News not loaded: ") + failure.what());
        return std::nullopt;
    }
    if (!isValidUtf8(body)) {
        writeLine("News not loaded: the page is not UTF-8 text.");
        return std::nullopt;
    }
    return body;
}

} // namespace lks
