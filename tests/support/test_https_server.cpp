/*
 * Runs a cpp-httplib HTTPS server for tests on a loopback port, with one thread listening and a
 * pool of 16 answering. Every GET and POST goes through Impl::dispatch. It records the request,
 * picks a handler by exact path or by the longest prefix ending in "/", and turns the Reply into
 * one of three things: a library response, a content provider that counts bytes, or bytes written
 * straight to the TLS session. Routes, the request log and the stopping flag share one mutex, so
 * tests may add routes and read the log while requests are being served. The destructor raises the
 * stopping flag before it stops the server, which ends every pause early.
 */
#include "support/test_https_server.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <csignal>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <tuple>

#include <httplib.h>
#include <openssl/ssl.h>

#ifndef _WIN32
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include "support/test_pki.h"

namespace lks::testing {
namespace {

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    // Lowercases both sides byte by byte, so header names match whatever case the client sent.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// cpp-httplib reports the peer's and its own address as if they were request headers.
bool isAddedByServer(const std::string& name) {
    return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
           name == "LOCAL_PORT";
}

std::pair<std::string, std::string> certificateFiles(ServerCert cert) {
    const TestPki& pki = TestPki::instance();
    switch (cert) {
    case ServerCert::OtherCa:
        return {pki.otherCaServerCertFile(), pki.otherCaServerKeyFile()};
    case ServerCert::WrongName:
        return {pki.wrongNameCertFile(), pki.wrongNameKeyFile()};
    case ServerCert::Good:
        break;
    }
    return {pki.serverCertFile(), pki.serverKeyFile()};
}

} // namespace

// Returns the first header with that name in any letter case, so the later values of a repeated
// header are not seen.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (equalsIgnoringCase(key, name)) {
            return value;
        }
    }
    return std::nullopt;
}

struct TestHttpsServer::Impl {
    std::unique_ptr<httplib::SSLServer> server;
    std::thread thread;
    int port = 0;
    bool countBodyBytes = false;
    std::atomic<std::uint64_t> bodyBytes{0};

    mutable std::mutex mutex;
    std::condition_variable stopped;
    bool stopping = false;
    std::map<std::string, Handler> getRoutes;
    std::map<std::string, Handler> postRoutes;
    std::vector<RecordedRequest> log;

    // Waits for the duration, or less when the server stops.
    void pause(Reply::Duration duration) {
        std::unique_lock lock(mutex);
        // The predicate makes a notify that arrives before the wait, or a spurious wake-up,
        // harmless: once stopping is set, every pause returns at once.
        stopped.wait_for(lock, duration, [this] { return stopping; });
    }

    Handler route(const std::map<std::string, Handler>& routes, const std::string& path) const {
        std::lock_guard lock(mutex);
        // An exact path wins. Otherwise the longest route that ends in "/" and starts the path is
        // used, so with "/a/" and "/a/b/" registered, "/a/b/c" goes to "/a/b/" and "/a/bc" goes to
        // "/a/".
        if (auto exact = routes.find(path); exact != routes.end()) {
            return exact->second;
        }
        const Handler* best = nullptr;
        std::size_t bestLength = 0;
        for (const auto& [prefix, handler] : routes) {
            if (prefix.ends_with('/') && path.starts_with(prefix) && prefix.size() > bestLength) {
                best = &handler;
                bestLength = prefix.size();
            }
        }
        // A copy is returned so the handler runs after the lock is released. An empty Handler
        // means there is no route, and dispatch turns it into a 404.
        return best != nullptr ? *best : Handler();
    }

    RecordedRequest record(const httplib::Request& request) {
        RecordedRequest recorded;
        recorded.method = request.method;
        recorded.target = request.target;
        recorded.path = request.path;
        for (const auto& [name, value] : request.headers) {
            if (!isAddedByServer(name)) {
                recorded.headers.emplace_back(name, value);
            }
        }
        recorded.body = request.body;
        recorded.remotePort = request.remote_port;
        // Logged before the handler runs, so a request that stalls or resets still shows up in
        // requests().
        std::lock_guard lock(mutex);
        log.push_back(recorded);
        return recorded;
    }

    void dispatch(const httplib::Request& request, httplib::Response& response) {
        const RecordedRequest recorded = record(request);
        const Handler handler =
            route(request.method == "POST" ? postRoutes : getRoutes, recorded.path);
        Reply reply;
        try {
            // A handler that throws becomes a 500 whose text carries the exception's message.
            reply = handler ? handler(recorded) : Reply::withStatus(404);
        } catch (const std::exception& error) {
            reply = Reply::text(std::string("test handler failed: ") + error.what(), 500);
        }
        if (reply.mode == Reply::Mode::Raw) {
            sendRaw(request, reply);
            return;
        }
        // An ordinary reply leaves the status to the library, which answers a Range request
        // with 206 and the part asked for, as a real mirror does.
        if (reply.status != 200) {
            response.status = reply.status;
        }
        for (const auto& [name, value] : reply.headers) {
            response.set_header(name, value);
        }
        if (reply.mode == Reply::Mode::Generated) {
            // The library asks for the body by offset until generatedLength bytes are out. Each
            // call makes at most 64 KiB, so the whole body is never held in memory.
            response.set_content_provider(
                static_cast<std::size_t>(reply.generatedLength), reply.contentType,
                [this, generator = std::move(reply.generator)](
                    std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                    constexpr std::size_t kPiece = 64 * 1024;
                    const std::string piece = generator(offset, std::min(kPiece, length));
                    return sendPiece(sink, piece.data(), piece.size());
                });
        } else if (reply.mode == Reply::Mode::Chunked) {
            auto body = std::make_shared<std::string>(std::move(reply.body));
            const std::size_t piece = reply.pieceSize;
            const std::uint64_t length = reply.repeatedTo != 0 ? reply.repeatedTo : body->size();
            response.set_chunked_content_provider(
                reply.contentType,
                [this, body, piece, length](std::size_t offset, httplib::DataSink& sink) {
                    // The body repeats by taking offsets modulo its size: "abc" repeated to 7
                    // bytes sends 3, then 3, then 1 byte, and at offset 7 the chunked body ends.
                    // An empty body ends at once, whatever repeatedTo says.
                    if (offset < length && !body->empty()) {
                        const std::size_t at = offset % body->size();
                        const std::size_t size =
                            std::min<std::uint64_t>({piece, body->size() - at, length - offset});
                        return sendPiece(sink, body->data() + at, size);
                    }
                    sink.done();
                    return true;
                });
        } else if (reply.pieceInterval.count() > 0) {
            auto body = std::make_shared<std::string>(std::move(reply.body));
            const std::size_t piece = reply.pieceSize;
            const Reply::Duration interval = reply.pieceInterval;
            response.set_content_provider(
                body->size(), reply.contentType,
                [this, body, piece, interval](std::size_t offset, std::size_t length,
                                              httplib::DataSink& sink) {
                    // Each piece waits first, the first piece included, so a 1000-byte body in
                    // 100-byte pieces at 50 ms takes about half a second. After stop, the pauses
                    // end early and the rest goes out unpaced.
                    pause(interval);
                    return sendPiece(sink, body->data() + offset, std::min(piece, length));
                });
        } else if (countBodyBytes && !reply.body.empty()) {
            // The library asks for the range a Range request wants, piece by piece.
            auto body = std::make_shared<std::string>(std::move(reply.body));
            // Only this path and the three above it pass through sendPiece; a reply sent with
            // set_content below is not counted in bodyBytesSent.
            response.set_content_provider(
                body->size(), reply.contentType,
                [this, body](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                    constexpr std::size_t kPiece = 64 * 1024;
                    return sendPiece(sink, body->data() + offset, std::min(kPiece, length));
                });
        } else {
            response.set_content(reply.body, reply.contentType);
        }
    }

    // Counts the piece before it goes, so that a client which has read it never sees a count
    // without it; a write that fails takes it back.
    bool sendPiece(httplib::DataSink& sink, const char* data, std::size_t size) {
        // For example, 64 KiB is counted, the write fails, and the count falls back to its earlier
        // value; the false result is handed back to the library.
        bodyBytes += size;
        if (!sink.write(data, size)) {
            bodyBytes -= size;
            return false;
        }
        return true;
    }

    // Speaks to the TLS connection directly, then sends close_notify; cpp-httplib's own
    // answer, written afterwards, is refused by the closed TLS session and never leaves.
    void sendRaw(const httplib::Request& request, const Reply& reply) {
        // The library gives the session as const, but writing and shutting down need a mutable
        // pointer.
        auto* ssl = const_cast<SSL*>(request.ssl);
        pause(reply.delayBefore);
        std::size_t sent = 0;
        while (sent < reply.rawBytes.size()) {
            const int chunk =
                static_cast<int>(std::min<std::size_t>(reply.rawBytes.size() - sent, 16384));
            // Writes at most 16384 bytes per call and stops at the first write that fails, so a
            // client that has hung up ends the loop and the unsent rest is dropped.
            const int written = SSL_write(ssl, reply.rawBytes.data() + sent, chunk);
            if (written <= 0) {
                break;
            }
            sent += static_cast<std::size_t>(written);
        }
        pause(reply.holdAfter);
#ifndef _WIN32
        if (reply.resetAtEnd) {
            // A zero linger makes the close a reset. The library shuts the socket down (a FIN)
            // before it closes it, so the connection is closed here, by putting a fresh
            // unconnected socket in its place: the library's later calls touch only that one.
            const int fd = SSL_get_fd(ssl);
            const linger abort{1, 0};
            setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
            const int spare = ::socket(AF_INET, SOCK_STREAM, 0);
            if (spare >= 0) {
                // Marking both directions as shut down keeps OpenSSL from writing a close_notify
                // later. dup2 then swaps the socket under the same descriptor number, so the
                // library's shutdown and close act on the spare socket. If no spare socket can be
                // made, the connection ends with the close_notify below.
                SSL_set_shutdown(ssl, SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
                ::dup2(spare, fd);
                ::close(spare);
                return;
            }
        }
#endif
        // On Windows, and whenever resetAtEnd is false, this close_notify is what ends the reply.
        SSL_shutdown(ssl);
    }
};

TestHttpsServer::TestHttpsServer(ServerCert cert) : TestHttpsServer(ServerOptions{.cert = cert}) {}

TestHttpsServer::TestHttpsServer(const ServerOptions& options) : impl_(std::make_unique<Impl>()) {
#ifndef _WIN32
    // A client that hangs up mid-reply must not end the test process.
    std::signal(SIGPIPE, SIG_IGN);
#endif
    const auto [certFile, keyFile] = certificateFiles(options.cert);
    impl_->server = std::make_unique<httplib::SSLServer>(certFile.c_str(), keyFile.c_str());
    auto& server = *impl_->server;
    // is_valid is false when the certificate or key cannot be loaded; the error names certFile.
    if (!server.is_valid()) {
        throw std::runtime_error("test HTTPS server: cannot load " + certFile);
    }
    // Stalled handlers hold a thread each; leave room for the others.
    server.new_task_queue = [] { return new httplib::ThreadPool(16); };
    server.set_keep_alive_timeout(options.keepAliveIdle.count());
    server.set_keep_alive_max_count(options.keepAliveRequests);
    server.set_tcp_nodelay(options.tcpNoDelay);
    server.set_write_timeout(options.writeTimeout);
    if (options.sendBufferBytes > 0) {
        // Accepted connections inherit the listening socket's buffer size.
        server.set_socket_options([size = options.sendBufferBytes](socket_t socket) {
            const int yes = 1;
            setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&yes),
                       sizeof(yes));
            setsockopt(socket, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&size),
                       sizeof(size));
        });
    }
    impl_->countBodyBytes = options.countBodyBytes;
    Impl* impl = impl_.get();
    // Routing stays in Impl, so one catch-all per method lets onGet and onPost add routes at any
    // time, even after the server has started.
    const auto dispatch = [impl](const httplib::Request& request, httplib::Response& response) {
        impl->dispatch(request, response);
    };
    server.Get(".*", dispatch);
    server.Post(".*", dispatch);
    impl_->port = server.bind_to_any_port("127.0.0.1");
    if (impl_->port <= 0) {
        throw std::runtime_error("test HTTPS server: cannot bind to 127.0.0.1");
    }
    // The thread keeps a reference to the server, which lives in impl_ until the destructor has
    // joined the thread.
    impl_->thread = std::thread([&server] { server.listen_after_bind(); });
    // stop() only works on a running server, so the constructor waits for it.
    for (int waited = 0; !server.is_running(); ++waited) {
        if (waited > 10000) {
            throw std::runtime_error("test HTTPS server did not start");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

TestHttpsServer::~TestHttpsServer() {
    {
        std::lock_guard lock(impl_->mutex);
        // Set under the lock, so a pause that sits between its check and its wait cannot miss the
        // notify.
        impl_->stopping = true;
    }
    impl_->stopped.notify_all();
    // The wake-up comes before the stop, so handlers held in a pause are already returning when
    // the server is told to stop.
    impl_->server->stop();
    impl_->thread.join();
}

void TestHttpsServer::setKeepAlive(std::size_t maxRequests, std::chrono::seconds idleTimeout) {
    impl_->server->set_keep_alive_max_count(maxRequests);
    impl_->server->set_keep_alive_timeout(static_cast<time_t>(idleTimeout.count()));
}

int TestHttpsServer::port() const {
    return impl_->port;
}

std::string TestHttpsServer::hostAndPort() const {
    return "localhost:" + std::to_string(impl_->port);
}

std::string TestHttpsServer::baseUrl() const {
    return "https://" + hostAndPort();
}

std::string TestHttpsServer::url(std::string_view pathAndQuery) const {
    return baseUrl() + std::string(pathAndQuery);
}

void TestHttpsServer::onGet(const std::string& path, Handler handler) {
    std::lock_guard lock(impl_->mutex);
    impl_->getRoutes[path] = std::move(handler);
}

void TestHttpsServer::onPost(const std::string& path, Handler handler) {
    std::lock_guard lock(impl_->mutex);
    impl_->postRoutes[path] = std::move(handler);
}

void TestHttpsServer::reply(const std::string& path, Reply fixed) {
    // The same fixed Reply is copied out for every request, to GET and POST alike.
    Handler handler = [fixed = std::move(fixed)](const RecordedRequest&) { return fixed; };
    onGet(path, handler);
    onPost(path, handler);
}

std::vector<RecordedRequest> TestHttpsServer::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->log;
}

std::size_t TestHttpsServer::requestCount(std::string_view path) const {
    std::lock_guard lock(impl_->mutex);
    return static_cast<std::size_t>(std::count_if(
        impl_->log.begin(), impl_->log.end(), [path](const auto& r) { return r.path == path; }));
}

void TestHttpsServer::clearRequests() {
    std::lock_guard lock(impl_->mutex);
    impl_->log.clear();
}

std::uint64_t TestHttpsServer::bodyBytesSent() const {
    return impl_->bodyBytes.load();
}

#ifndef _WIN32
namespace {

// A TCP socket bound to an ephemeral loopback port; returns the descriptor and the port.
std::pair<int, int> bindLoopback() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        throw std::runtime_error("test support: no socket");
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose. getsockname then reads back the chosen port, which is
    // converted from network byte order.
    address.sin_port = 0;
    socklen_t length = sizeof(address);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(fd);
        throw std::runtime_error("test support: cannot bind to 127.0.0.1");
    }
    return {fd, ntohs(address.sin_port)};
}

} // namespace

int unusedLoopbackPort() {
    // The socket is closed before the function returns, so a connection to this port is refused
    // until something else binds it.
    const auto [fd, port] = bindLoopback();
    ::close(fd);
    return port;
}

SilentListener::SilentListener() {
    std::tie(socket_, port_) = bindLoopback();
    // The socket listens but never accepts. The kernel completes handshakes up to the backlog, so
    // clients connect and then hear nothing.
    if (::listen(socket_, 64) != 0) {
        ::close(socket_);
        throw std::runtime_error("SilentListener: cannot listen");
    }
}

SilentListener::~SilentListener() {
    ::close(socket_);
}

std::string SilentListener::url(std::string_view pathAndQuery) const {
    return "https://localhost:" + std::to_string(port_) + std::string(pathAndQuery);
}
#endif

} // namespace lks::testing
