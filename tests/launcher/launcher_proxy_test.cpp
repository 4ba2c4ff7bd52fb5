// The launcher's own requests through a proxy named by the environment: the launcher
// information, the mirror list, the manifest and the login all take the tunnel.

#include <set>

#include "config/localizer.h"
#include "launcher_fixture.h"
#include "net/proxy.h"
#include "support/connect_proxy.h"

namespace lks::testing {
namespace {

class LauncherThroughProxy : public LauncherTest {
protected:
    ~LauncherThroughProxy() override { http::installProxyEnvironment({}); }

    TestConnectProxy proxy;
};

TEST_F(LauncherThroughProxy, EveryRequestOfALoginRunTakesTheTunnel) {
    http::installProxyEnvironment({{{"HTTPS_PROXY", proxy.url()}}});
    scriptLogin({Reply::json(R"({"success": "true", "cookie": "c-1", "gameserver": "gs:7198"})")});
    LauncherRun run;
    run.postCredentials("player", "secret", false);
    run.start();
    ASSERT_TRUE(run.stopAtCredentials());
    EXPECT_NE(engineRecord().find("cookie=c-1"), std::string::npos) << "the game started";

    const std::set<int> relayed = proxy.relayedPorts();
    std::set<std::string> paths;
    for (const RecordedRequest& request : server.requests()) {
        paths.insert(request.path);
        EXPECT_TRUE(relayed.contains(request.remotePort))
            << request.path << " did not come through the proxy";
    }
    for (const char* path : {"/launcher/linux/lks_launcher.json", "/api/mirrors",
                             "/content/patchmanifest.txt", "/api/login"}) {
        EXPECT_TRUE(paths.contains(path))
            << path << " was not asked for; asked: " << ::testing::PrintToString(paths);
    }
    EXPECT_TRUE(proxy.plainRequests().empty());
}

} // namespace
} // namespace lks::testing
