#pragma once
// An in-process HTTPS server on 127.0.0.1 with an ephemeral port, for tests that talk to a
// real TLS peer. It starts in the constructor and stops in the destructor (pending stalls end
// at once). Handlers run on the server's own threads.
//
//   lks::testing::TestHttpsServer server;
//   server.onGet("/api/mirrors", [](const auto&) { return Reply::json(R"(["https://..."])"); });
//   server.reply("/news/launcher", Reply::stall(std::chrono::seconds(30)));
//   auto response = lks::http::get(server.url("/api/mirrors"), options);
//   EXPECT_EQ(server.requests().at(0).header("User-Agent"), std::nullopt);
//
// Paths: a route is an exact path ("/a/b"), or a path ending in "/" that answers everything
// beneath it ("/patches/"); the exact route wins, then the longest such prefix. Registering a
// route again replaces it. Anything without a route gets 404.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/reply.h"

namespace lks::testing {

struct RecordedRequest {
    std::string method; // "GET", "POST"
    std::string target; // path with query, exactly as sent ("/api/login?format=json")
    std::string path;   // the path alone, percent-decoded
    HeaderList headers; // every header received, names as sent (grouped by name, not in order)
    std::string body;
    int remotePort = 0; // the client's side of the connection: one port, one connection

    // Case-insensitive lookup of the first header of that name.
    std::optional<std::string> header(std::string_view name) const;
};

// Which certificate the server presents (see TestPki).
enum class ServerCert {
    Good,      // "localhost", signed by the test CA
    OtherCa,   // "localhost", signed by an unrelated CA
    WrongName, // signed by the test CA for another host name
};

// How the server treats its connections. The defaults suit the tests (idle connections end
// soon, so faults show up); a benchmark wants a mirror as a production server runs one.
struct ServerOptions {
    ServerCert cert = ServerCert::Good;
    std::size_t keepAliveRequests = 5; // requests one connection may carry
    std::chrono::seconds keepAliveIdle{1};
    bool tcpNoDelay = false;
    // Sends ordinary replies through a provider that counts what leaves (bodyBytesSent).
    bool countBodyBytes = false;
    // A connection whose reader takes no bytes for this long is closed, as a production
    // server drops a client that stopped reading.
    std::chrono::milliseconds writeTimeout{5000};
    // The kernel's send buffer per connection (0: the system's own, which grows to megabytes):
    // small, a reader that stops reading is noticed after a few kilobytes, not megabytes.
    int sendBufferBytes = 0;
};

class TestHttpsServer {
public:
    using Handler = std::function<Reply(const RecordedRequest&)>;

    explicit TestHttpsServer(ServerCert cert = ServerCert::Good);
    explicit TestHttpsServer(const ServerOptions& options);
    ~TestHttpsServer();
    TestHttpsServer(const TestHttpsServer&) = delete;
    TestHttpsServer& operator=(const TestHttpsServer&) = delete;

    int port() const;
    std::string hostAndPort() const; // "localhost:PORT"
    std::string baseUrl() const;     // "https://localhost:PORT"
    std::string url(std::string_view pathAndQuery) const;

    void onGet(const std::string& path, Handler handler);
    void onPost(const std::string& path, Handler handler);
    // The same reply to every GET and POST on path.
    void reply(const std::string& path, Reply reply);

    // Every request received so far, oldest first (recorded before its handler runs).
    std::vector<RecordedRequest> requests() const;
    // How many requests went to exactly this path.
    std::size_t requestCount(std::string_view path) const;
    void clearRequests();

    // How many requests one connection may carry and how long an idle one is kept open
    // (defaults: 5 requests, 1 second), for clients that keep their connections.
    void setKeepAlive(std::size_t maxRequests, std::chrono::seconds idleTimeout);

    // Reply body bytes written to connections so far (only the part a Range request asked
    // for; a reply cut short by the peer counts what went out). Ordinary replies count only
    // with ServerOptions::countBodyBytes.
    std::uint64_t bodyBytesSent() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A loopback port with nothing listening on it at the moment of the call.
int unusedLoopbackPort();

// A TCP port on 127.0.0.1 that accepts connections (in the kernel's backlog) and never says
// a word, not even a TLS handshake: the peer a connect time-out exists for.
class SilentListener {
public:
    SilentListener();
    ~SilentListener();
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;

    int port() const { return port_; }
    std::string url(std::string_view pathAndQuery) const; // "https://localhost:PORT" + path

private:
    int socket_ = -1;
    int port_ = 0;
};

} // namespace lks::testing
