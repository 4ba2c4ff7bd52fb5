// The desktop's proxy settings through libproxy, in a probe process whose environment names a
// PAC file the way libproxy lets one be given without a desktop session (_PX_DEBUG_PACURL, read
// by its environment module). The rest of the desktop stays out: the probe starts with an
// empty environment.

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/connect_proxy.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "support/test_https_server.h"
#include "support/test_pki.h"

namespace lks::testing {
namespace {

class DesktopProxy : public ::testing::Test {
protected:
    void SetUp() override { server.reply("/file", Reply::text("hello")); }

    std::string byName() const { return server.url("/file"); }
    std::string byAddress() const {
        return "https://127.0.0.1:" + std::to_string(server.port()) + "/file";
    }

    // A PAC file that sends "localhost" through the proxy and everything else direct.
    std::string pacFor(const TestConnectProxy& proxy) {
        const auto file = directory.path() / "proxy.pac";
        writeFile(file, "function FindProxyForURL(url, host) {\n"
                        "  if (host == \"localhost\") return \"PROXY 127.0.0.1:" +
                            std::to_string(proxy.port()) +
                            "\";\n"
                            "  return \"DIRECT\";\n"
                            "}\n");
        return "file://" + file.string();
    }

    // The probe's lines for these URLs, with `environment` ("NAME=value ...") as its whole
    // environment.
    std::vector<std::string> probe(const std::string& environment,
                                   const std::vector<std::string>& urls, int lookupLimitMs = 5000) {
        std::string command = "env -i HOME='" + directory.path().string() + "' " + environment +
                              " '" LKS_PROXY_PROBE "' '" + TestPki::instance().caFile() + "' " +
                              std::to_string(lookupLimitMs);
        for (const std::string& url : urls) {
            command += " '" + url + "'";
        }
        return splitLines(commandOutput(command));
    }

    TemporaryDirectory directory;
    TestHttpsServer server;
};

TEST_F(DesktopProxy, APacFileDecidesForEachAddress) {
    TestConnectProxy proxy;
    const auto lines = probe("_PX_DEBUG_PACURL='" + pacFor(proxy) + "'", {byName(), byAddress()});
    EXPECT_EQ(lines, (std::vector<std::string>{"ok 200", "ok 200"}));
    EXPECT_EQ(proxy.tunnels(), std::vector<std::string>{server.hostAndPort()});
    EXPECT_EQ(server.requestCount("/file"), 2u);
}

TEST_F(DesktopProxy, TheVariablesComeBeforeTheDesktop) {
    TestConnectProxy desktops;
    TestConnectProxy variables;
    const std::string pac = "_PX_DEBUG_PACURL='" + pacFor(desktops) + "'";
    EXPECT_EQ(probe(pac + " https_proxy=" + variables.url(), {byName(), byAddress()}),
              (std::vector<std::string>{"ok 200", "ok 200"}));
    const std::vector<std::string> both{server.hostAndPort(),
                                        "127.0.0.1:" + std::to_string(server.port())};
    EXPECT_EQ(variables.tunnels(), both);

    // Even a variable that names no proxy for https says the environment decides.
    EXPECT_EQ(probe(pac + " HTTP_PROXY=" + variables.url(), {byName()}),
              std::vector<std::string>{"ok 200"});
    EXPECT_EQ(variables.tunnels(), both);
    EXPECT_TRUE(desktops.tunnels().empty());
}

TEST_F(DesktopProxy, APacHostThatNeverAnswersCostsOneBoundedWaitThenGoesDirect) {
    SilentListener pacHost;
    const std::string pacUrl = "http://127.0.0.1:" + std::to_string(pacHost.port()) + "/proxy.pac";
    const auto lines = probe("_PX_DEBUG_PACURL=" + pacUrl, {byName(), byName(), byAddress()}, 300);
    const std::string host = "https://localhost:" + std::to_string(server.port());
    const std::string address = "https://127.0.0.1:" + std::to_string(server.port());
    EXPECT_EQ(lines, (std::vector<std::string>{"The desktop's proxy settings gave no answer for " +
                                                   host + " within 300 ms: connecting directly.",
                                               "ok 200", "ok 200",
                                               "The desktop's proxy settings gave no answer for " +
                                                   address + " within 300 ms: connecting directly.",
                                               "ok 200"}));
    EXPECT_EQ(server.requestCount("/file"), 3u);
}

} // namespace
} // namespace lks::testing
