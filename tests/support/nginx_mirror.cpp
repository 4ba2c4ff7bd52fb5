/*
 * Runs a real nginx in the foreground as a child process, serving a folder over TLS on a loopback
 * port with the test PKI's certificate, and reads its access log back for measurements. The
 * constructor writes a configuration into a temporary prefix directory, forks and execs nginx,
 * then polls the port until it accepts connections. The access log uses a custom line of
 * connection serial, protocol, status, end time, duration and URI. requests() parses these lines
 * into LoggedRequest records, and connections() and both overlap measures are derived from that
 * list.
 */
#include "support/nginx_mirror.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/files.h"
#include "support/test_https_server.h"
#include "support/test_pki.h"

namespace lks::testing {
namespace {

constexpr const char* kNginx = "/usr/sbin/nginx";

// "daemon off" and "master_process off" keep nginx running as the very process that was forked, so
// the pid kept for SIGTERM is the server itself.
std::string configuration(const std::filesystem::path& prefix, const std::filesystem::path& root,
                          int port, const NginxOptions& options) {
    const TestPki& pki = TestPki::instance();
    const std::string p = prefix.string();
    std::ostringstream text;
    text << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
         << "pid " << p << "/nginx.pid;\nerror_log " << p << "/error.log warn;\n"
         << "events { worker_connections 512; }\n"
         << "http {\n"
         << "  log_format lks '$connection $server_protocol $status $msec $request_time "
            "$request_uri';\n"
         << "  access_log " << p << "/access.log lks;\n";
    // Each temporary path is pointed into the prefix, so nginx does not use its built-in temp
    // folders.
    for (const char* temp : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
        text << "  " << temp << "_temp_path " << p << "/" << temp << ";\n";
    }
    text << "  default_type application/octet-stream;\n"
         << "  keepalive_requests 100000;\n  keepalive_timeout 60s;\n"
         << "  server {\n"
         << "    listen 127.0.0.1:" << port << " ssl" << (options.http2 ? " http2" : "") << ";\n"
         << "    server_name localhost;\n"
         << "    ssl_certificate " << pki.serverCertFile() << ";\n"
         << "    ssl_certificate_key " << pki.serverKeyFile() << ";\n"
         << "    root " << root.string() << ";\n";
    // limit_rate is written only when it is positive, so zero leaves the rate unlimited.
    if (options.limitRate > 0) {
        text << "    limit_rate " << options.limitRate << ";\n";
    }
    text << "  }\n}\n";
    return text.str();
}

bool accepts(int port) {
    const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
    if (socket < 0) {
        return false;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected =
        ::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(socket);
    return connected;
}

} // namespace

NginxMirror::NginxMirror(const std::filesystem::path& root, const NginxOptions& options)
    : directory_("lks-nginx-") {
    // The port is picked here and written into the configuration, because nginx is given a fixed
    // listen address.
    port_ = unusedLoopbackPort();
    const std::filesystem::path prefix = directory_.path();
    const std::filesystem::path config = prefix / "nginx.conf";
    writeFile(config, configuration(prefix, root, port_, options));
    const std::string prefixText = prefix.string() + "/";
    const std::string configText = config.string();
    const std::string errorText = (prefix / "error.log").string();
    pid_ = ::fork();
    if (pid_ < 0) {
        throw std::runtime_error("cannot start nginx");
    }
    // In the child only exec or _exit runs, and 127 reports that nginx could not be executed.
    if (pid_ == 0) {
        ::execl(kNginx, kNginx, "-p", prefixText.c_str(), "-c", configText.c_str(), "-e",
                errorText.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // 200 tries spaced 50 ms apart make up the ten seconds that the final message states.
    for (int i = 0; i < 200; ++i) {
        if (accepts(port_)) {
            return;
        }
        int status = 0;
        // A child that has already ended means nginx stopped during start-up, so its error log
        // goes into the exception.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            throw std::runtime_error("nginx ended at start: " + readFile(prefix / "error.log"));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    throw std::runtime_error("nginx did not listen within ten seconds");
}

NginxMirror::~NginxMirror() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
}

std::string NginxMirror::baseUrl() const {
    return "https://localhost:" + std::to_string(port_) + "/";
}

std::vector<LoggedRequest> NginxMirror::requests() const {
    std::vector<LoggedRequest> logged;
    // The log is reread on every call, so the result covers every request logged so far.
    std::ifstream log(directory_.path() / "access.log");
    std::string line;
    while (std::getline(log, line)) {
        std::istringstream fields(line);
        LoggedRequest request;
        double duration = 0;
        if (fields >> request.connection >> request.protocol >> request.status >> request.end >>
            duration >> request.uri) {
            // $msec is the end time and $request_time the duration, both in seconds, so start is
            // their difference. For example, end 1000.250 with duration 0.050 gives start
            // 1000.200.
            request.start = request.end - duration;
            logged.push_back(std::move(request));
        }
    }
    return logged;
}

// Counts distinct $connection serials, that is, the connections that carried at least one logged
// request.
std::size_t NginxMirror::connections() const {
    std::set<std::string> distinct;
    for (const LoggedRequest& request : requests()) {
        distinct.insert(request.connection);
    }
    return distinct.size();
}

namespace {

// Sweeps the start and end edges in time order, counting how many requests are open at once. For
// example, spans 0–2, 1–3 and 2–4 peak at 2, because at time 2 the end of the first sorts before
// the start of the third.
std::size_t mostOverlapping(const std::vector<LoggedRequest>& requests) {
    // An end before a start at the same moment: the log's millisecond clock makes one request's
    // end touch the next one's start on the same stream.
    std::vector<std::pair<double, int>> edges;
    for (const LoggedRequest& request : requests) {
        edges.emplace_back(request.start, 1);
        edges.emplace_back(request.end, -1);
    }
    std::sort(edges.begin(), edges.end(), [](const auto& a, const auto& b) {
        return a.first != b.first ? a.first < b.first : a.second < b.second;
    });
    std::size_t now = 0;
    std::size_t most = 0;
    for (const auto& [at, change] : edges) {
        now = change > 0 ? now + 1 : now - 1;
        most = std::max(most, now);
    }
    return most;
}

} // namespace

std::size_t NginxMirror::mostAtOnce() const {
    return mostOverlapping(requests());
}

// Groups requests by nginx's connection serial and takes the largest overlap within any one group.
// This is more than one only when a single connection carried requests at the same time.
std::size_t NginxMirror::mostAtOnceOnOneConnection() const {
    std::map<std::string, std::vector<LoggedRequest>> byConnection;
    for (LoggedRequest& request : requests()) {
        byConnection[request.connection].push_back(std::move(request));
    }
    std::size_t most = 0;
    for (const auto& [connection, carried] : byConnection) {
        most = std::max(most, mostOverlapping(carried));
    }
    return most;
}

} // namespace lks::testing
