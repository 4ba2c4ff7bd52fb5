// The news view: links made absolute by plain text replacement, the page fetched from the
// site host over HTTPS, and every failure leaving the view empty without a message.

#include <atomic>
#include <chrono>
#include <thread>

#include <QTextDocument>

#include "config/settings.h"
#include "gui/newsview.h"
#include "net/proxy.h"
#include "platform/console.h"
#include "support/connect_proxy.h"
#include "support/test_https_server.h"
#include "windowtestsupport.h"

namespace lks::testing {
namespace {

struct Replacement {
    const char* page;
    const char* expected;
};

// The table fixes the rule by its cases. Only the exact, case-sensitive texts href="/news and
// url('/ get the site put in front of their slash. Single-quoted href, HREF, /NEWS, other paths,
// double-quoted url() and links that are already absolute stay as they are. Every occurrence is
// replaced, so two adjacent href="/news both change.
TEST(NewsLinks, OnlyTheTwoExactPrefixesAreMadeAbsolute) {
    const std::string site = "https://larks.example";
    const std::vector<Replacement> table = {
        {R"x(<a href="/news/2026/spring">)x",
         R"x(<a href="https://larks.example/news/2026/spring">)x"},
        {R"x(<a href="/newsletter">)x", R"x(<a href="https://larks.example/newsletter">)x"},
        {R"x(<div style="background: url('/assets/bg.png')">)x",
         R"x(<div style="background: url('https://larks.example/assets/bg.png')">)x"},
        {R"x(<a href='/news/x'>)x", R"x(<a href='/news/x'>)x"},
        {R"x(<a HREF="/news/x">)x", R"x(<a HREF="/news/x">)x"},
        {R"x(<a href="/NEWS/x">)x", R"x(<a href="/NEWS/x">)x"},
        {R"x(<a href="/about">)x", R"x(<a href="/about">)x"},
        {R"x(url("/assets/a.png"))x", R"x(url("/assets/a.png"))x"},
        {R"x(<a href="https://larks.example/news/1">)x",
         R"x(<a href="https://larks.example/news/1">)x"},
        {R"x(href="/newshref="/news)x",
         R"x(href="https://larks.example/newshref="https://larks.example/news)x"},
    };
    for (const Replacement& row : table) {
        // Streaming row.page into the failure message names the table row that failed.
        EXPECT_EQ(absolutizeNewsLinks(row.page, site), row.expected) << row.page;
    }
}

// The fixture points the news fetch of each window it opens at a local HTTPS test server, by
// setting newsPort to that server's port. A test that changes newsPort before opening a window
// fetches from elsewhere.
class NewsViewTest : public WindowTest {
protected:
    NewsViewTest() { newsPort = server.port(); }
    // This reads the view's plain text, so an empty string means nothing from the page is shown.
    std::string shownText() { return panel().news->toPlainText().toStdString(); }
    // The page arrives after the window is up; a hang guard only.
    bool newsSettled() {
        // Waits at most 30000 ms for the view to stop fetching; false means the guard ran out, not
        // that the page failed.
        return runEventLoopUntil([&] { return !panel().news->fetching(); }, 30000);
    }
    TestHttpsServer server;
};

TEST_F(NewsViewTest, ShowsThePageWithAbsoluteLinksThatOpenInTheBrowser) {
    server.reply("/news/launcher",
                 Reply::text(R"(<h2>Spring Festival</h2><p><a href="/news/spring">Read more</a> )"
                             R"(<a href="/about">About</a></p>)",
                             200, "text/html; charset=utf-8"));
    openWindow();
    ASSERT_TRUE(newsSettled());
    EXPECT_NE(shownText().find("Spring Festival"), std::string::npos);
    const std::string html = panel().news->toHtml().toStdString();
    // This is the absolute form the page's relative "/news/spring" link must take, built from the
    // configured site base.
    const std::string absolute = settings().siteBase + "/news/spring";
    EXPECT_NE(html.find(absolute), std::string::npos);
    // "/about" matches neither rewritten prefix, so it must stay relative in the shown HTML.
    EXPECT_NE(html.find(R"(href="/about")"), std::string::npos);
    ASSERT_EQ(server.requestCount("/news/launcher"), 1U);
    // A missing User-Agent becomes "" through value_or, so the check passes both when the header
    // is absent and when it lacks the launcher's name.
    EXPECT_EQ(server.requests().at(0).header("User-Agent").value_or("").find("Larkspire"),
              std::string::npos)
        << "only the client's default headers";

    // Of the three clicks, only the absolute site link may reach openedAddresses. The relative
    // link and the file URL are not opened.
    emit panel().news->anchorClicked(QUrl(QString::fromStdString(absolute)));
    emit panel().news->anchorClicked(QUrl("/about"));
    emit panel().news->anchorClicked(QUrl("file:///etc/passwd"));
    ASSERT_EQ(openedAddresses.size(), 1U);
    EXPECT_EQ(openedAddresses[0].toString().toStdString(), absolute);
    // Clicking a link opens it outside and does not navigate the view away from the page.
    EXPECT_NE(shownText().find("Spring Festival"), std::string::npos) << "the view stays";
}

TEST_F(NewsViewTest, ThePageComesThroughTheProxyAndARefusingProxyIsNamed) {
    server.reply("/news/launcher", Reply::text("<p>Through the tunnel</p>", 200, "text/html"));
    // The destructor clears the proxy environment even when an ASSERT below returns early, so
    // later tests do not inherit a proxy.
    struct ForgetProxies {
        ~ForgetProxies() { http::installProxyEnvironment({}); }
    } forget;
    TestConnectProxy proxy;
    http::installProxyEnvironment({{{"https_proxy", proxy.url()}}});
    openWindow();
    ASSERT_TRUE(newsSettled());
    EXPECT_EQ(shownText(), "Through the tunnel");
    ASSERT_EQ(server.requestCount("/news/launcher"), 1U);
    // The remote port of the server's one recorded request is among the ports the proxy relayed,
    // which shows the request came through the tunnel.
    EXPECT_TRUE(proxy.relayedPorts().contains(server.requests().at(0).remotePort));

    TestConnectProxy refusing(ProxyBehaviour::Refuse);
    http::installProxyEnvironment({{{"https_proxy", refusing.url()}}});
    // The capture starts here, so only the line from the second window's fetch is counted.
    ScopedLineCapture lines;
    openWindow();
    ASSERT_TRUE(newsSettled());
    EXPECT_EQ(shownText(), "");
    ASSERT_EQ(lines.lines().size(), 1U);
    // starts_with lets the message carry more text after the proxy URL, the variable name and the
    // status.
    EXPECT_TRUE(lines.lines()[0].starts_with("News not loaded: the proxy " + refusing.url() +
                                             " (https_proxy) refused the connection with HTTP "
                                             "status 403"))
        << lines.lines()[0];
    // The count stays at one, from the first window: the refused fetch never reached the server.
    EXPECT_EQ(server.requestCount("/news/launcher"), 1U);
}

TEST_F(NewsViewTest, FailuresLeaveTheViewEmpty) {
    const std::vector<std::pair<const char*, Reply>> failures = {
        {"404", Reply::withStatus(404)},
        {"500", Reply::withStatus(500)},
        {"not UTF-8", Reply::text("caf\xE9 au lait", 200, "text/html")},
        {"body breaks off", Reply::shortBody("<p>half", 400)},
        {"no answer", Reply::closeWithoutAnswer()},
    };
    // Each row replaces the reply for the news path and opens a new window against it;
    // SCOPED_TRACE names the row in any failure.
    for (const auto& [name, reply] : failures) {
        SCOPED_TRACE(name);
        server.reply("/news/launcher", reply);
        openWindow();
        ASSERT_TRUE(newsSettled());
        EXPECT_EQ(shownText(), "");
        // A failed fetch leaves the window itself visible.
        EXPECT_TRUE(frame->isVisible());
    }
}

TEST_F(NewsViewTest, TheWindowComesUpAtOnceAndAFetchThatNeverEndsIsBounded) {
    // Nothing listens on this loopback port, so the first fetch fails at connecting.
    newsPort = unusedLoopbackPort();
    openWindow();
    ASSERT_TRUE(newsSettled());
    EXPECT_EQ(shownText(), "");

    // Accepts the request and answers nothing for far longer than any bound of the fetch.
    newsPort = server.port();
    // The five-minute stall is far longer than the 60 s the test allows below, so finishing in
    // time proves the fetch has its own bound.
    server.reply("/news/launcher", Reply::stall(std::chrono::minutes(5)));
    const auto opened = std::chrono::steady_clock::now();
    openWindow();
    EXPECT_TRUE(frame->isVisible());
    // Right after openWindow returns, the fetch is still running; opening must not wait for it.
    EXPECT_TRUE(panel().news->fetching()) << "the window came up only after the fetch";
    // The window goes on working meanwhile.
    panel().HandleInput(statusMessage("still here"));
    EXPECT_NE(panel().label->text().toStdString().find("still here"), std::string::npos);
    // The timer only means something once the request has reached the server.
    ASSERT_TRUE(runEventLoopUntil([&] { return server.requestCount("/news/launcher") == 1; }));
    // The fetch gives up within its bounds (seconds), not when the server lets go; the margin
    // is for a loaded machine.
    ASSERT_TRUE(runEventLoopUntil([&] { return !panel().news->fetching(); }, 90000))
        << "no bound on the fetch";
    // The timing counts from opening, so it includes connecting and the wait for the reply.
    EXPECT_LT(std::chrono::steady_clock::now() - opened, std::chrono::seconds(60));
    EXPECT_EQ(shownText(), "");
    EXPECT_TRUE(frame->isVisible());
}

TEST_F(NewsViewTest, AWindowClosedBeforeThePageArrivesIsLeftAlone) {
    // The first window's page comes late, after the second window has shown its own.
    std::atomic<int> requests{0};
    // Both counters are shared with the server's handler through atomics.
    std::atomic<bool> latePageSent{false};
    server.onGet("/news/launcher", [&](const RecordedRequest&) {
        if (++requests == 1) {
            // The first request is held for 1.5 s, long enough to destroy its window and open a
            // second one before the answer leaves.
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            latePageSent = true;
            return Reply::text("<p>news for the closed window</p>", 200, "text/html");
        }
        return Reply::text("<p>late news</p>", 200, "text/html");
    });
    openWindow();
    ASSERT_TRUE(runEventLoopUntil([&] { return requests == 1; }));
    // Destroying the first window while its request is held is the case under test.
    frame.reset(); // the fetch is still under way
    openWindow();
    ASSERT_TRUE(newsSettled());
    EXPECT_NE(shownText().find("late news"), std::string::npos);
    // The closed window's answer arrives now: it finds no view, and it is not shown in the
    // view of the window that is open.
    ASSERT_TRUE(runEventLoopUntil([&] { return latePageSent.load(); }));
    // One more second of event loop gives the late answer time to be handled, if it were going to
    // be.
    runEventLoopFor(1000);
    EXPECT_NE(shownText().find("late news"), std::string::npos);
    EXPECT_EQ(shownText().find("closed window"), std::string::npos);
    // The late answer also does not mark the open view as fetching.
    EXPECT_FALSE(panel().news->fetching());
}

} // namespace
} // namespace lks::testing
