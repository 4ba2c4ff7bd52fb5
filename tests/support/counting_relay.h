#pragma once
// A TCP relay on 127.0.0.1 in front of a server's port, counting the bytes it has passed on
// from the server to its clients. Both of its sockets have small buffers and it reads from the
// server only once the last piece has gone on, so its count is close to what the client has
// read: it sees a server as a client's peer sees it, whatever protocol the two speak inside
// (TLS, HTTP/2), and whether or not the server can count what it wrote.
//
//   CountingRelay relay(nginx.port());
//   ... point the client at https://localhost:<relay.port()>/ ...
//   EXPECT_LE(relay.bytesToClients(), bound);

#include <cstdint>
#include <memory>

namespace lks::testing {

class CountingRelay {
public:
    explicit CountingRelay(int serverPort, int socketBufferBytes = 64 * 1024);
    ~CountingRelay();
    CountingRelay(const CountingRelay&) = delete;
    CountingRelay& operator=(const CountingRelay&) = delete;

    int port() const;
    std::uint64_t bytesToClients() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace lks::testing
