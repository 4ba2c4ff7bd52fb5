#pragma once
// A CONNECT proxy on 127.0.0.1 with an ephemeral port, for tests of requests that go through
// a proxy. It records every tunnel it is asked for ("host:port", as the client wrote it) and
// relays it to 127.0.0.1 at that port, whatever host name was asked: nothing leaves loopback.
//
//   lks::testing::TestConnectProxy proxy;
//   lks::http::installProxyEnvironment({{{"https_proxy", proxy.url()}}});
//   lks::http::get(server.url("/api/mirrors"), options);
//   EXPECT_EQ(proxy.tunnels(), std::vector<std::string>{server.hostAndPort()});
//   EXPECT_TRUE(proxy.relayedPorts().contains(server.requests().at(0).remotePort));

#include <memory>
#include <set>
#include <string>
#include <vector>

namespace lks::testing {

enum class ProxyBehaviour {
    Tunnel, // 200, then relays to 127.0.0.1 at the asked port
    Refuse, // 403 to every CONNECT
    Divert, // 200, then relays to 127.0.0.1 at divertPort: a proxy that answers in the
            // server's place (with a certificate of its own, when divertPort serves one)
};

class TestConnectProxy {
public:
    explicit TestConnectProxy(ProxyBehaviour behaviour = ProxyBehaviour::Tunnel,
                              int divertPort = 0);
    ~TestConnectProxy();
    TestConnectProxy(const TestConnectProxy&) = delete;
    TestConnectProxy& operator=(const TestConnectProxy&) = delete;

    int port() const;
    std::string url() const; // "http://127.0.0.1:PORT"

    // Every CONNECT target asked for so far, oldest first (refused ones too).
    std::vector<std::string> tunnels() const;
    // The request lines of requests that were not CONNECT (answered 405): a client that
    // hands a request to the proxy in the clear.
    std::vector<std::string> plainRequests() const;
    // The local ports of the proxy's own connections to servers: a request a server recorded
    // with its remotePort among them came through this proxy.
    std::set<int> relayedPorts() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace lks::testing
