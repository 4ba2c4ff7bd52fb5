#include "net/proxy.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "net/http.h"
#include "support/connect_proxy.h"
#include "support/test_https_server.h"
#include "support/test_pki.h"

namespace lks::http {
namespace {

using testing::ProxyBehaviour;
using testing::Reply;
using testing::ServerCert;
using testing::TestConnectProxy;
using testing::TestHttpsServer;
using testing::TestPki;

struct EnvironmentCase {
    const char* what;
    ProxyEnvironment environment;
    const char* url;
    std::optional<ProxyRoute> expected; // none: the desktop decides
};

TEST(ProxyEnvironmentRoute, FollowsTheVariablesInTheirOrder) {
    const std::string url = "https://mirror.example.org/patches/a.bz2";
    const std::vector<EnvironmentCase> cases{
        {"nothing set: the desktop decides", {}, "https://mirror.example.org/", std::nullopt},
        {"https_proxy",
         {{{"https_proxy", "http://p1:3128"}}},
         url.c_str(),
         ProxyRoute{"http://p1:3128", "https_proxy", ""}},
        {"HTTPS_PROXY counts for https",
         {{{"HTTPS_PROXY", "http://p2:3128"}}},
         url.c_str(),
         ProxyRoute{"http://p2:3128", "HTTPS_PROXY", ""}},
        {"lower case first",
         {{{"https_proxy", "http://p1:3128"}, {"HTTPS_PROXY", "http://p2:3128"}}},
         url.c_str(),
         ProxyRoute{"http://p1:3128", "https_proxy", ""}},
        {"all_proxy when no https one",
         {{{"all_proxy", "socks5h://p3:1080"}, {"ALL_PROXY", "http://p4:1"}}},
         url.c_str(),
         ProxyRoute{"socks5h://p3:1080", "all_proxy", ""}},
        {"ALL_PROXY",
         {{{"ALL_PROXY", "p4:8080"}}},
         url.c_str(),
         ProxyRoute{"http://p4:8080", "ALL_PROXY", ""}},
        {"https_proxy before all_proxy",
         {{{"all_proxy", "http://p3:1"}, {"HTTPS_PROXY", "http://p2:2"}}},
         url.c_str(),
         ProxyRoute{"http://p2:2", "HTTPS_PROXY", ""}},
        {"http_proxy is not for https addresses, and the desktop is not asked",
         {{{"http_proxy", "http://p5:1"}}},
         url.c_str(),
         ProxyRoute{"", "http_proxy", ""}},
        {"HTTP_PROXY never counts, and the desktop is not asked",
         {{{"HTTP_PROXY", "http://p6:1"}}},
         url.c_str(),
         ProxyRoute{"", "HTTP_PROXY", ""}},
        {"http_proxy for an http address",
         {{{"http_proxy", "http://p5:1"}}},
         "http://mirror.example.org/",
         ProxyRoute{"http://p5:1", "http_proxy", ""}},
        {"HTTP_PROXY not even for an http address",
         {{{"HTTP_PROXY", "http://p6:1"}, {"all_proxy", "http://p3:1"}}},
         "http://mirror.example.org/",
         ProxyRoute{"http://p3:1", "all_proxy", ""}},
        {"an empty variable is unset",
         {{{"https_proxy", " "}, {"HTTPS_PROXY", "http://p2:2"}}},
         url.c_str(),
         ProxyRoute{"http://p2:2", "HTTPS_PROXY", ""}},
        {"no_proxy names the host",
         {{{"https_proxy", "http://p1:1"}, {"no_proxy", "example.org"}}},
         url.c_str(),
         ProxyRoute{"", "no_proxy", "example.org"}},
        {"NO_PROXY names the host",
         {{{"https_proxy", "http://p1:1"}, {"NO_PROXY", ".example.org"}}},
         url.c_str(),
         ProxyRoute{"", "NO_PROXY", ".example.org"}},
        {"no_proxy before NO_PROXY",
         {{{"https_proxy", "http://p1:1"}, {"no_proxy", "other.net"}, {"NO_PROXY", "*"}}},
         url.c_str(),
         ProxyRoute{"http://p1:1", "https_proxy", "other.net"}},
        {"no_proxy alone leaves the rest to the desktop",
         {{{"no_proxy", "other.net"}}},
         url.c_str(),
         std::nullopt},
        {"no_proxy alone still names its hosts",
         {{{"no_proxy", "mirror.example.org"}}},
         url.c_str(),
         ProxyRoute{"", "no_proxy", "mirror.example.org"}},
    };
    for (const EnvironmentCase& c : cases) {
        const std::optional<ProxyRoute> route = proxyFromEnvironment(c.environment, c.url);
        ASSERT_EQ(route.has_value(), c.expected.has_value()) << c.what;
        if (route) {
            EXPECT_EQ(route->proxy, c.expected->proxy) << c.what;
            EXPECT_EQ(route->source, c.expected->source) << c.what;
            EXPECT_EQ(route->noProxy, c.expected->noProxy) << c.what;
        }
    }
}

TEST(ProxyEnvironmentRoute, NoProxyNamesHostsAsLibcurlDoes) {
    struct Case {
        const char* list;
        const char* host;
        bool names;
    };
    const std::vector<Case> cases{
        {"*", "anything.example", true},
        {"example.org", "example.org", true},
        {"example.org", "cdn.example.org", true},
        {".example.org", "cdn.example.org", true},
        {".example.org", "example.org", true},
        {"example.org", "badexample.org", false},
        {"EXAMPLE.org", "Cdn.Example.ORG", true},
        {" other.net , example.org ", "example.org", true},
        {"other.net", "example.org", false},
        {"", "example.org", false},
        {",,", "example.org", false},
        {"127.0.0.1", "127.0.0.1", true},
        {"127.0.0.1", "127.0.0.10", false},
        {"10.0.0.0/8", "10.20.30.40", true},
        {"10.0.0.0/8", "11.0.0.1", false},
        {"192.168.1.0/24", "192.168.1.77", true},
        {"0.0.0.0/0", "8.8.8.8", true},
        {"10.0.0.0/8", "ten.example", false},
        {"::1", "[::1]", true},
        {"[::1]", "::1", true},
        {"localhost", "localhost", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(noProxyNames(c.list, c.host), c.names) << c.list << " / " << c.host;
    }
}

TEST(ProxyEnvironmentRoute, MessagesNameAProxyWithoutItsPassword) {
    EXPECT_EQ(displayProxy("http://user:secret@proxy.lan:3128"), "http://proxy.lan:3128");
    EXPECT_EQ(displayProxy("http://proxy.lan:3128/"), "http://proxy.lan:3128");
    EXPECT_EQ(displayProxy("proxy.lan:3128"), "proxy.lan:3128");
}

// Requests through a real CONNECT proxy on loopback, with the variables installed as the
// launcher reads them at start-up.
class ThroughProxy : public ::testing::Test {
protected:
    void SetUp() override {
        setDefaultCaFile(TestPki::instance().caFile());
        server.reply("/file", Reply::text("through the tunnel"));
        server.reply("/silent", Reply::closeWithoutAnswer());
    }
    void TearDown() override {
        installProxyEnvironment({});
        setDefaultCaFile("");
    }

    static RequestOptions quick() {
        RequestOptions options;
        options.timeout = std::chrono::seconds(10);
        options.requireSuccess = true;
        return options;
    }

    // The failure a request ends with.
    static HttpError failureOf(const std::string& url) {
        try {
            get(url, quick());
        } catch (const HttpError& error) {
            return error;
        }
        ADD_FAILURE() << "the request to " << url << " succeeded";
        return HttpError(ErrorKind::Other, "");
    }

    TestHttpsServer server;
};

TEST_F(ThroughProxy, EveryKindOfRequestGoesThroughTheTunnelWithTlsEndToEnd) {
    for (const char* variable : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
        // A proxy of its own for each variable, so that the kept connection cannot ride on
        // the tunnel of the one before.
        TestConnectProxy proxy;
        installProxyEnvironment({{{variable, proxy.url()}}});
        EXPECT_EQ(get(server.url("/file"), quick()).body, "through the tunnel") << variable;
        EXPECT_EQ(post(server.url("/file"), "a=b", quick()).status, 200) << variable;
        std::string streamed;
        getStreamed(
            server.url("/file"), quick(), [](long, const Headers&) { return true; },
            [&streamed](std::string_view piece) {
                streamed += piece;
                return true;
            });
        EXPECT_EQ(streamed, "through the tunnel") << variable;
        RequestOptions kept = quick();
        kept.reuseConnection = true;
        EXPECT_EQ(get(server.url("/file"), kept).body, "through the tunnel") << variable;
        EXPECT_EQ(proxy.tunnels(), std::vector<std::string>(4, server.hostAndPort())) << variable;
        EXPECT_TRUE(proxy.plainRequests().empty()) << variable;
    }
    EXPECT_EQ(server.requestCount("/file"), 16u);
}

TEST_F(ThroughProxy, NoProxyAndAnUnrelatedVariableGoStraightToTheServer) {
    TestConnectProxy proxy;
    const std::string byAddress = "https://127.0.0.1:" + std::to_string(server.port()) + "/file";
    installProxyEnvironment({{{"https_proxy", proxy.url()}, {"no_proxy", "127.0.0.1"}}});
    EXPECT_EQ(get(byAddress, quick()).body, "through the tunnel");
    EXPECT_TRUE(proxy.tunnels().empty());
    EXPECT_EQ(get(server.url("/file"), quick()).body, "through the tunnel");
    EXPECT_EQ(proxy.tunnels(), std::vector<std::string>{server.hostAndPort()});

    installProxyEnvironment({{{"https_proxy", proxy.url()}, {"NO_PROXY", "localhost"}}});
    EXPECT_EQ(get(server.url("/file"), quick()).body, "through the tunnel");
    installProxyEnvironment({{{"HTTP_PROXY", proxy.url()}, {"http_proxy", proxy.url()}}});
    EXPECT_EQ(get(server.url("/file"), quick()).body, "through the tunnel");
    EXPECT_EQ(proxy.tunnels().size(), 1u);
}

TEST_F(ThroughProxy, AProxyThatAnswersWithItsOwnCertificateFailsTheTlsCheck) {
    TestHttpsServer impostor(ServerCert::OtherCa);
    impostor.reply("/file", Reply::text("not the server"));
    TestConnectProxy proxy(ProxyBehaviour::Divert, impostor.port());
    installProxyEnvironment({{{"https_proxy", proxy.url()}}});
    const HttpError error = failureOf(server.url("/file"));
    EXPECT_EQ(error.kind(), ErrorKind::Tls) << error.what();
    EXPECT_NE(std::string(error.what()).find(proxy.url()), std::string::npos) << error.what();
    EXPECT_EQ(impostor.requestCount("/file"), 0u);
    EXPECT_EQ(proxy.tunnels().size(), 1u);
}

TEST_F(ThroughProxy, ARefusingOrDeadProxySaysSoAndNamesItselfWithoutItsPassword) {
    TestConnectProxy refusing(ProxyBehaviour::Refuse);
    const std::string withPassword =
        "http://player:hunter2@127.0.0.1:" + std::to_string(refusing.port());
    installProxyEnvironment({{{"https_proxy", withPassword}}});
    const HttpError refused = failureOf(server.url("/file"));
    const std::string refusedText = refused.what();
    EXPECT_EQ(refused.kind(), ErrorKind::Connect) << refusedText;
    EXPECT_NE(refusedText.find("the proxy " + refusing.url() +
                               " (https_proxy) refused the "
                               "connection with HTTP status 403"),
              std::string::npos)
        << refusedText;
    EXPECT_EQ(refusedText.find("hunter2"), std::string::npos) << refusedText;
    EXPECT_EQ(refusing.tunnels(), std::vector<std::string>{server.hostAndPort()});

    const std::string dead = "http://127.0.0.1:" + std::to_string(testing::unusedLoopbackPort());
    installProxyEnvironment({{{"ALL_PROXY", dead}}});
    const HttpError unreachable = failureOf(server.url("/file"));
    EXPECT_EQ(unreachable.kind(), ErrorKind::Connect) << unreachable.what();
    EXPECT_NE(
        std::string(unreachable.what()).find("could not reach the proxy " + dead + " (ALL_PROXY)"),
        std::string::npos)
        << unreachable.what();
    EXPECT_EQ(server.requestCount("/file"), 0u);
}

TEST_F(ThroughProxy, TheProxysOwnReplyIsNeverTakenForTheServers) {
    // The server closes without a word; the proxy's "200 Connection established" must not
    // count as the reply's status line.
    TestConnectProxy proxy;
    installProxyEnvironment({{{"https_proxy", proxy.url()}}});
    const HttpError error = failureOf(server.url("/silent"));
    EXPECT_EQ(error.kind(), ErrorKind::NoStatusLine) << error.what();
    EXPECT_EQ(error.status(), 0);
}

} // namespace
} // namespace lks::http
