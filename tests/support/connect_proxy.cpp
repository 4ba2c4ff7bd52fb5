#include "support/connect_proxy.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/thread.h"

namespace lks::testing {
namespace {

// Returns a connected socket, or -1 if the socket or connect fails.
int connectLoopback(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Loops because `send` may take only part of the bytes. `MSG_NOSIGNAL` turns a closed peer into an
// error instead of SIGPIPE.
bool sendAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent <= 0) {
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

// The request head, up to its blank line; empty when the client went away first.
std::string readHead(int fd) {
    std::string head;
    char c = 0;
    // Reads one byte at a time so nothing after the blank line is consumed. Past 16384 bytes it
    // returns without the blank line.
    while (head.size() < 16384 && !head.ends_with("\r\n\r\n")) {
        if (::recv(fd, &c, 1, 0) != 1) {
            return {};
        }
        head += c;
    }
    return head;
}

// Relays both ways with no timeout until either side closes or a send fails.
void relay(int a, int b) {
    pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    char buffer[16384];
    while (::poll(fds, 2, -1) > 0) {
        for (int i = 0; i < 2; ++i) {
            if (fds[i].revents == 0) {
                continue;
            }
            const ssize_t got = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
            if (got <= 0 || !sendAll(fds[1 - i].fd, std::string_view(buffer, got))) {
                return;
            }
        }
    }
}

} // namespace

struct TestConnectProxy::Impl {
    ProxyBehaviour behaviour;
    int divertPort;
    int listener = -1;
    int port = 0;
    std::atomic<bool> stopping{false};
    mutable std::mutex mutex;
    std::vector<std::string> tunnels;
    std::vector<std::string> plainRequests;
    std::set<int> relayedPorts;
    std::vector<int> openSockets;
    std::vector<std::thread> threads;
    std::thread acceptor;

    void remember(int fd) {
        std::lock_guard lock(mutex);
        openSockets.push_back(fd);
    }

    void serve(int client) {
        const std::string head = readHead(client);
        const std::string line = head.substr(0, head.find("\r\n"));
        if (!line.starts_with("CONNECT ")) {
            if (!line.empty()) {
                std::lock_guard lock(mutex);
                plainRequests.push_back(line);
            }
            sendAll(client, "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n");
            return;
        }
        // "CONNECT host:443 HTTP/1.1" gives "host:443".
        const std::string target = line.substr(8, line.find(' ', 8) - 8);
        {
            std::lock_guard lock(mutex);
            tunnels.push_back(target);
        }
        if (behaviour == ProxyBehaviour::Refuse) {
            sendAll(client, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
            return;
        }
        // Tunnel mode takes only the port after the last colon and always connects to loopback,
        // whatever the host.
        const int upstream =
            connectLoopback(behaviour == ProxyBehaviour::Tunnel
                                ? std::atoi(target.substr(target.rfind(':') + 1).c_str())
                                : divertPort);
        if (upstream < 0) {
            sendAll(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
            return;
        }
        remember(upstream);
        sockaddr_in local{};
        socklen_t length = sizeof local;
        // Records the upstream socket's own local port, which the far server sees as the peer
        // port.
        if (::getsockname(upstream, reinterpret_cast<sockaddr*>(&local), &length) == 0) {
            std::lock_guard lock(mutex);
            relayedPorts.insert(ntohs(local.sin_port));
        }
        if (sendAll(client, "HTTP/1.1 200 Connection established\r\n\r\n")) {
            relay(client, upstream);
        }
        ::shutdown(upstream, SHUT_RDWR);
    }

    void acceptLoop() {
        while (!stopping) {
            const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) {
                // The destructor's shutdown of the listener makes `accept4` fail, and `stopping`
                // then ends the loop; other failures are retried.
                if (stopping) {
                    return;
                }
                continue;
            }
            remember(client);
            // The list of threads is guarded because the destructor swaps it out under the same
            // mutex.
            std::lock_guard lock(mutex);
            threads.push_back(startThread("Test-Proxy-Conn", [this, client] {
                serve(client);
                ::shutdown(client, SHUT_RDWR);
            }));
        }
    }
};

TestConnectProxy::TestConnectProxy(ProxyBehaviour behaviour, int divertPort)
    : impl_(std::make_unique<Impl>()) {
    impl_->behaviour = behaviour;
    impl_->divertPort = divertPort;
    // The address has port 0, so the kernel picks one, and `getsockname` reads it back.
    impl_->listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (impl_->listener < 0 ||
        ::bind(impl_->listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(impl_->listener, 64) != 0 ||
        ::getsockname(impl_->listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error("TestConnectProxy: cannot listen on 127.0.0.1");
    }
    impl_->port = ntohs(address.sin_port);
    // The raw `Impl` pointer stays valid because the destructor joins this thread before `impl_`
    // goes away.
    impl_->acceptor = startThread("Test-Proxy", [impl = impl_.get()] { impl->acceptLoop(); });
}

TestConnectProxy::~TestConnectProxy() {
    // Stop the acceptor first, so no new client or thread appears while the rest is torn down.
    impl_->stopping = true;
    ::shutdown(impl_->listener, SHUT_RDWR);
    impl_->acceptor.join();
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(impl_->mutex);
        // Shutdown wakes threads blocked in `recv` or `poll`, so the joins below can finish.
        for (const int fd : impl_->openSockets) {
            ::shutdown(fd, SHUT_RDWR);
        }
        threads.swap(impl_->threads);
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    // Sockets are closed only after every thread has joined, so no descriptor is reused while a
    // thread still uses it.
    for (const int fd : impl_->openSockets) {
        ::close(fd);
    }
    ::close(impl_->listener);
}

int TestConnectProxy::port() const {
    return impl_->port;
}

std::string TestConnectProxy::url() const {
    return "http://127.0.0.1:" + std::to_string(impl_->port);
}

std::vector<std::string> TestConnectProxy::tunnels() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->tunnels;
}

std::vector<std::string> TestConnectProxy::plainRequests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->plainRequests;
}

} // namespace lks::testing

namespace lks::testing {

std::set<int> TestConnectProxy::relayedPorts() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->relayedPorts;
}

} // namespace lks::testing
