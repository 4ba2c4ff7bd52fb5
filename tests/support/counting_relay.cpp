/*
 * Runs a loopback TCP relay. The constructor binds a listener on an ephemeral port and starts an
 * accept thread. Each accepted client gets its own connection to serverPort and two copying
 * threads, one per direction. Only the server-to-client direction adds to the atomic byte counter,
 * which bytesToClients reads. Sockets and threads are recorded under the mutex as they are made.
 * The destructor stops accepting first, then shuts every recorded socket so the copying threads
 * wake, joins them, and only after that closes the descriptors.
 */
#include "support/counting_relay.h"

#include <atomic>
#include <cerrno>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace lks::testing {
namespace {

// Builds an IPv4 address for 127.0.0.1. Port 0 lets bind pick an ephemeral port, which the
// constructor then reads back with getsockname.
sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    return address;
}

// The result of setsockopt is not checked, so the socket keeps whatever buffer size the kernel
// grants.
void setBuffer(int fd, int option, int bytes) {
    ::setsockopt(fd, SOL_SOCKET, option, &bytes, sizeof bytes);
}

// Loops until every byte is sent, because send may take only part of them. MSG_NOSIGNAL turns a
// closed peer into an error return instead of SIGPIPE. Returns false on any other error or on a
// zero-byte send.
bool sendAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        if (sent <= 0) {
            return false;
        }
        data += sent;
        size -= static_cast<std::size_t>(sent);
    }
    return true;
}

} // namespace

struct CountingRelay::Impl {
    int serverPort = 0;
    int bufferBytes = 0;
    int listener = -1;
    int port = 0;
    // Bytes copied from server to client. Every counted pipe thread adds to it while the test
    // thread reads it, hence atomic.
    std::atomic<std::uint64_t> toClients{0};
    // Checked between accepts. It is the listener shutdown in the destructor that wakes a blocked
    // accept, and that failure then ends the loop.
    std::atomic<bool> stopping{false};
    std::mutex mutex;
    std::vector<int> sockets;
    std::vector<std::thread> pipes;
    std::thread acceptor;

    // Copies from one socket to the other until either side ends, then ends the other
    // direction's writing so the peer learns of it.
    void pipe(int from, int to, bool counted) {
        // A piece is read only after the previous one has been fully sent, so at most 16 KiB is
        // held inside the relay per direction.
        std::vector<char> buffer(16 * 1024);
        for (;;) {
            const ssize_t got = ::recv(from, buffer.data(), buffer.size(), 0);
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got <= 0 || !sendAll(to, buffer.data(), static_cast<std::size_t>(got))) {
                break;
            }
            if (counted) {
                toClients += static_cast<std::uint64_t>(got);
            }
        }
        ::shutdown(to, SHUT_WR);
    }

    void acceptLoop() {
        while (!stopping) {
            const int client = ::accept(listener, nullptr, nullptr);
            if (client < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return;
            }
            // Small client send and server receive buffers limit how far the server can run ahead
            // of what the client has read.
            setBuffer(client, SO_SNDBUF, bufferBytes);
            const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            setBuffer(server, SO_RCVBUF, bufferBytes);
            const sockaddr_in address = loopback(serverPort);
            // If the server cannot be reached, the client is closed and the loop goes on
            // accepting.
            if (::connect(server, reinterpret_cast<const sockaddr*>(&address), sizeof address) !=
                0) {
                ::close(server);
                ::close(client);
                continue;
            }
            // The lock keeps these vectors consistent with the destructor, which shuts the
            // recorded sockets while holding the same mutex.
            std::lock_guard lock(mutex);
            sockets.push_back(client);
            sockets.push_back(server);
            pipes.emplace_back([this, client, server] { pipe(client, server, false); });
            // Only this direction is counted: the bytes the server sends toward the client.
            pipes.emplace_back([this, client, server] { pipe(server, client, true); });
        }
    }
};

CountingRelay::CountingRelay(int serverPort, int socketBufferBytes)
    : impl_(std::make_unique<Impl>()) {
    impl_->serverPort = serverPort;
    impl_->bufferBytes = socketBufferBytes;
    impl_->listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    if (impl_->listener < 0 ||
        ::bind(impl_->listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(impl_->listener, 64) != 0 ||
        ::getsockname(impl_->listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error("the counting relay could not listen");
    }
    impl_->port = ntohs(address.sin_port);
    // The thread captures the raw Impl pointer, which stays valid until the destructor has joined
    // this thread.
    impl_->acceptor = std::thread([impl = impl_.get()] { impl->acceptLoop(); });
}

CountingRelay::~CountingRelay() {
    impl_->stopping = true;
    ::shutdown(impl_->listener, SHUT_RDWR);
    // Joining the acceptor first ensures no new sockets or pipes are added while the rest of the
    // teardown walks the vectors.
    impl_->acceptor.join();
    ::close(impl_->listener);
    {
        std::lock_guard lock(impl_->mutex);
        for (const int fd : impl_->sockets) {
            ::shutdown(fd, SHUT_RDWR);
        }
    }
    // Each pipe thread ends once its recv fails or returns zero after the shutdown above.
    for (std::thread& pipe : impl_->pipes) {
        pipe.join();
    }
    for (const int fd : impl_->sockets) {
        ::close(fd);
    }
}

int CountingRelay::port() const {
    return impl_->port;
}

std::uint64_t CountingRelay::bytesToClients() const {
    return impl_->toClients.load();
}

} // namespace lks::testing
