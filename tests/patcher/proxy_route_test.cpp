// The patcher's requests through a proxy named by the environment: the mirror lists, the
// manifest and the game files take the tunnel, and a proxy that refuses, is dead or never
// answers fails each mirror with a line that names it, within the usual limits.

#include <set>

#include <gtest/gtest.h>

#include "config/settings.h"
#include "net/proxy.h"
#include "patcher/ManagedFile.h"
#include "patcher/Patcher.h"
#include "patcher_fixture.h"
#include "platform/console.h"
#include "support/connect_proxy.h"

namespace lks {
namespace {

using testing::MirrorFixture;
using testing::ProxyBehaviour;
using testing::Reply;
using testing::TestConnectProxy;

// Each test gets a fresh two-mirror fixture; both mirrors are served by one local server, whose
// recorded requests show what reached it.
class PatcherThroughProxy : public ::testing::Test {
protected:
    // The proxy environment and the timeouts are installed through free functions and outlive the
    // test object, so the destructor resets both; otherwise later tests would still route through
    // a proxy that is gone or keep the shortened stall limit.
    ~PatcherThroughProxy() override {
        http::installProxyEnvironment({});
        installTimeouts({});
    }

    // Builds the file the patcher manages in the fixture's game directory, expecting the published
    // plain and compressed hashes and downloading it under its name plus ".bz2", the name the
    // mirrors serve.
    ManagedFile managed(const std::string& name, const testing::PublishedFile& published) {
        return ManagedFile(name, mirrors.game().string(), published.hash, published.compHash,
                           name + ".bz2");
    }

    MirrorFixture mirrors{2};
};

TEST_F(PatcherThroughProxy, MirrorListsManifestAndFilesTakeTheTunnel) {
    TestConnectProxy proxy;
    http::installProxyEnvironment({{{"all_proxy", proxy.url()}}});
    const auto published = mirrors.publish("data/a file #1.bin", testing::sampleBytes(20000, 3));
    Json list = Json::array();
    for (const std::string& url : mirrors.mirrorUrls()) {
        list.push_back(url);
    }
    // A 500 from /api/mirrors makes FetchMirrors go on to /mirrors.txt, which is why both paths
    // are expected among the requests below.
    mirrors.server().reply("/api/mirrors", Reply::withStatus(500));
    mirrors.server().reply("/mirrors.txt", Reply::json(list.dump()));
    mirrors.server().reply("/content/patchmanifest.txt", Reply::json("{}"));
    ScopedLineCapture lines;
    FetchMirrors();
    FetchManifest();
    EXPECT_EQ(MIRRORS(), mirrors.mirrorUrls());
    // The update succeeds from the first mirror, so only the /mirror0 copy is ever requested.
    EXPECT_TRUE(managed("data/a file #1.bin", published).update(MIRRORS()));

    // Each request the server saw must come from a port the proxy opened for a tunnel; a direct
    // connection would use a port outside this set.
    const std::set<int> relayed = proxy.relayedPorts();
    std::set<std::string> paths;
    for (const auto& request : mirrors.server().requests()) {
        paths.insert(request.path);
        EXPECT_TRUE(relayed.contains(request.remotePort)) << request.path;
    }
    EXPECT_EQ(paths,
              (std::set<std::string>{"/api/mirrors", "/mirrors.txt", "/content/patchmanifest.txt",
                                     "/mirror0/data/a file #1.bin.bz2"}));
    // Nothing was sent to the proxy as a plain forwarded request: everything went through CONNECT
    // tunnels.
    EXPECT_TRUE(proxy.plainRequests().empty());
}

TEST_F(PatcherThroughProxy, AProxyThatRefusesIsDeadOrSilentFailsEachMirrorWithItsName) {
    // A 500 ms stall limit bounds the silent case: each mirror gives up after about half a second
    // instead of the usual limit.
    Timeouts shorter;
    shorter.downloadStall = std::chrono::milliseconds(500);
    installTimeouts(shorter);
    const auto published = mirrors.publish("game.bin", testing::sampleBytes(5000, 9));
    TestConnectProxy refusing(ProxyBehaviour::Refuse);
    // Nothing listens on this port, so connecting to this proxy is refused.
    const std::string dead = "http://127.0.0.1:" + std::to_string(testing::unusedLoopbackPort());
    testing::SilentListener silent;
    const std::string silentUrl = "http://127.0.0.1:" + std::to_string(silent.port());
    struct Case {
        std::string proxy;
        std::string failure; // how each mirror line's reason begins
    };
    // The silent proxy's reason has no fixed wording, so only the mirror prefix and the proxy's
    // name are checked for it.
    const std::vector<Case> cases{
        {refusing.url(), "the proxy " + refusing.url() +
                             " (https_proxy) refused the connection with HTTP status 403"},
        {dead, "could not reach the proxy " + dead + " (https_proxy): "},
        {silentUrl, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.proxy);
        http::installProxyEnvironment({{{"https_proxy", c.proxy}}});
        ScopedLineCapture lines;
        EXPECT_FALSE(managed("game.bin", published).update(mirrors.mirrorUrls()));
        const auto written = lines.lines();
        // Three lines: the fresh-download notice, then one failure line for each of the two
        // mirrors.
        ASSERT_EQ(written.size(), 3u) << ::testing::PrintToString(written);
        EXPECT_EQ(written[0], "File did not exist, downloading fresh...");
        for (int i = 0; i < 2; ++i) {
            const std::string start = "Mirror " + mirrors.mirrorUrls()[i] +
                                      " failed integrity checks, removing... " + c.failure;
            EXPECT_TRUE(written[i + 1].starts_with(start)) << written[i + 1];
            EXPECT_NE(written[i + 1].find("proxy " + c.proxy + " (https_proxy)"), std::string::npos)
                << written[i + 1];
        }
        // A failed download leaves no file behind in the game directory.
        EXPECT_FALSE(std::filesystem::exists(mirrors.game() / "game.bin"));
    }
    // No proxy ever forwarded anything, so the mirror server saw no request in any case.
    EXPECT_TRUE(mirrors.server().requests().empty());
}

} // namespace
} // namespace lks
