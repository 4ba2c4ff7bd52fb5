#pragma once
// Debian's nginx as a download mirror, for what the in-process server cannot speak: HTTP/2
// over TLS (ALPN "h2"), many streams on one connection. It runs as an ordinary process on a
// loopback port, with its configuration, logs and pid file in a directory of its own, the
// test CA's "localhost" certificate, and an access log that names the connection of every
// request, so a test counts connections where the server sees them.
//
//   NginxMirror mirror(mirrorFiles.path(), {.http2 = true});
//   setMirrorsForTesting({mirror.baseUrl()});
//   ... run the patcher ...
//   EXPECT_EQ(mirror.connections(), 1u);

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/types.h>

#include "support/temp_dir.h"

namespace lks::testing {

struct NginxOptions {
    bool http2 = true;         // offer "h2" as well as "http/1.1"
    std::size_t limitRate = 0; // bytes per second for each reply; 0: as fast as it goes
};

struct LoggedRequest {
    std::string connection; // nginx's serial number of the connection that carried it
    std::string protocol;   // "HTTP/2.0", "HTTP/1.1"
    int status = 0;
    std::string uri;
    double start = 0; // seconds, the server's clock
    double end = 0;
};

class NginxMirror {
public:
    // Serves the files under root at "/"; throws when nginx does not come up.
    NginxMirror(const std::filesystem::path& root, const NginxOptions& options);
    ~NginxMirror();
    NginxMirror(const NginxMirror&) = delete;
    NginxMirror& operator=(const NginxMirror&) = delete;

    std::string baseUrl() const; // "https://localhost:PORT/"
    int port() const { return port_; }

    // Every request answered so far, in the order nginx finished them.
    std::vector<LoggedRequest> requests() const;
    // Distinct connections that carried a request.
    std::size_t connections() const;
    // The most requests that were under way at one moment: over all connections, and on the
    // busiest single connection.
    std::size_t mostAtOnce() const;
    std::size_t mostAtOnceOnOneConnection() const;

private:
    TemporaryDirectory directory_;
    int port_ = 0;
    pid_t pid_ = -1;
};

} // namespace lks::testing
