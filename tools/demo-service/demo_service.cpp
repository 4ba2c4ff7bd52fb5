/*
 * Runs six loopback HTTPS servers, one per Role, each on the port base plus the role's index.
 * start picks a free base when none is given, builds each server with its role's routes, binds
 * them all, then listens on one thread per server and waits until every one runs. Every request
 * first passes holdIfStalled, which keeps it waiting while a stall fault matches its path, and
 * every answer then goes through record, which prints it and keeps a bounded log for the control
 * endpoints. The one Faults object is shared by all servers: the status server's control routes
 * switch it, and the web, content and mirror routes read it on each request. stop wakes held
 * requests, stops each server and joins its thread, and the destructor runs it again.
 */
#include "demo_service.h"

#include <array>
#include <chrono>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "codec/json.h"
#include "mirror_files.h"
#include "platform/console.h"
#include "platform/thread.h"

namespace lks::demo {
namespace {

// Once 20000 entries are held, record drops the oldest 10000 before adding, so the log never grows
// past 20000 entries.
constexpr std::size_t kMaxRecords = 20000;
const char* const kJson = "application/json";

// Sets ok to whether the file opened and returns its bytes unchanged in binary mode; on failure it
// returns an empty string, so callers must check ok rather than emptiness, because an empty file
// also gives "".
std::string readWholeFile(const std::filesystem::path& path, bool& ok) {
    std::ifstream in(path, std::ios::binary);
    ok = static_cast<bool>(in);
    return ok ? std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>())
              : std::string();
}

bool bindLoopback(int fd, int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

} // namespace

const char* roleName(Role role) {
    static constexpr std::array<const char*, kRoleCount> names = {"web",     "site",   "download",
                                                                  "content", "status", "mirror2"};
    return names[static_cast<int>(role)];
}

// Tries up to 200 random bases in 20000..60000, each by binding the six consecutive ports in turn;
// the first failed bind ends that try, and every socket opened is closed before the next try or
// the return. The ports are free only at the moment of the check, so start can still fail to bind
// one. Throws when all 200 tries fail.
int findFreePortBase() {
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> candidates(20000, 60000);
    for (int attempt = 0; attempt < 200; ++attempt) {
        const int base = candidates(random);
        std::vector<int> sockets;
        bool allFree = true;
        for (int offset = 0; offset < kRoleCount && allFree; ++offset) {
            const int fd = socket(AF_INET, SOCK_STREAM, 0);
            if (fd < 0) {
                allFree = false;
                break;
            }
            sockets.push_back(fd);
            // As the servers will bind, so ports holding only closed connections qualify.
            const int reuse = 1;
            setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
            allFree = bindLoopback(fd, base + offset);
        }
        for (const int fd : sockets) {
            close(fd);
        }
        if (allFree) {
            return base;
        }
    }
    throw std::runtime_error("no run of six free loopback ports found");
}

// The login desk gets the queue length, the game server "localhost:7777" that gameServerFor
// extends with player and exit code, and the cookie file. Faults named in the options are switched
// on here; a name that set does not know is ignored.
DemoService::DemoService(ServiceOptions options)
    : options_(std::move(options)), portBase_(options_.portBase),
      loginDesk_(LoginDeskOptions{options_.queueSteps, "localhost:7777", options_.cookieFile}) {
    for (const auto& fault : options_.faults) {
        faults_.set(fault, true);
    }
}

DemoService::~DemoService() {
    stop();
}

std::string DemoService::origin(Role role) const {
    return "https://localhost:" + std::to_string(portBase_ + static_cast<int>(role));
}

SiteAddresses DemoService::addresses() const {
    return {origin(Role::Web), origin(Role::Site), origin(Role::Download)};
}

std::string DemoService::mirrorList(bool backup) const {
    // The second mirror is named without its final "/": the launcher adds it.
    const std::string first = origin(Role::Download) + "/patches/";
    const std::string second = origin(Role::Mirror2) + "/patches";
    const Json list = backup ? Json::array({second + "/", first}) : Json::array({first, second});
    return list.dump();
}

void DemoService::start() {
    // A base of 0 means none was given; the base chosen here is kept for origin, stateJson and any
    // later start.
    if (portBase_ == 0) {
        portBase_ = findFreePortBase();
    }
    const std::string cert = options_.certFile.string();
    const std::string key = options_.keyFile.string();
    for (int index = 0; index < kRoleCount; ++index) {
        auto server = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
        if (!server->is_valid()) {
            throw std::runtime_error("cannot load the server certificate " + cert + " and key " +
                                     key + " (make them with tools/demo-service/make-pki.sh)");
        }
        const Role role = static_cast<Role>(index);
        // Address reuse only: the library's default adds SO_REUSEPORT, which would let a
        // second service share these ports with a running demo instead of failing to start.
        server->set_socket_options([](int socket) {
            const int yes = 1;
            setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        });
        // Returning Unhandled lets routing go on normally after the hold, so a released request is
        // still answered by its own route.
        server->set_pre_routing_handler(
            [this](const httplib::Request& request, httplib::Response&) {
                holdIfStalled(request.path);
                return httplib::Server::HandlerResponse::Unhandled;
            });
        server->set_logger(
            [this, role](const httplib::Request& request, const httplib::Response& response) {
                record(role, request, response);
            });
        // The download server serves its own files and also the primary mirror; Mirror2 serves
        // only the secondary mirror, which the mirror faults never touch.
        switch (role) {
        case Role::Web:
            addWebRoutes(*server);
            break;
        case Role::Site:
            addSiteRoutes(*server);
            break;
        case Role::Download:
            addDownloadRoutes(*server);
            addMirrorRoutes(*server, true);
            break;
        case Role::Content:
            addContentRoutes(*server);
            break;
        case Role::Status:
            addStatusRoutes(*server);
            break;
        case Role::Mirror2:
            addMirrorRoutes(*server, false);
            break;
        }
        const int port = portBase_ + index;
        // Each server is bound while it is built, so one taken port ends the whole start: stop()
        // tears down the servers already bound before the throw.
        if (!server->bind_to_port("127.0.0.1", port)) {
            stop();
            throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(port) +
                                     " (another demo service running? try --port-base)");
        }
        servers_.push_back(std::move(server));
    }
    // Listening starts only after all six ports are bound, so a failed bind never leaves a
    // listener thread behind. The threads are named "Demo-Listen-1" to "Demo-Listen-6".
    for (auto& server : servers_) {
        listeners_.push_back(
            lks::startThread("Demo-Listen-" + std::to_string(listeners_.size() + 1),
                             [raw = server.get()] { raw->listen_after_bind(); }));
    }
    // Polls every 5 ms, with 10 seconds for all servers together, so that callers can connect as
    // soon as start returns.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (auto& server : servers_) {
        while (!server->is_running()) {
            if (std::chrono::steady_clock::now() > deadline) {
                stop();
                throw std::runtime_error("the servers did not start listening");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
}

// stopping_ is set under stallMutex_ so that a holdIfStalled between its check and its wait cannot
// miss the notify that follows; the same flag is handed to serveMirrorFile. Servers are stopped
// before their threads are joined, because listen_after_bind returns only once its server stops.
// Clearing both vectors makes a second call do nothing more.
void DemoService::stop() {
    {
        std::lock_guard lock(stallMutex_);
        stopping_ = true;
    }
    stallWake_.notify_all();
    for (auto& server : servers_) {
        server->stop();
    }
    for (auto& listener : listeners_) {
        if (listener.joinable()) {
            listener.join();
        }
    }
    listeners_.clear();
    servers_.clear();
}

// Rechecks every 100 ms as well as on each notify, so a stall lifted through faults() without a
// notify still frees the request within about 100 ms.
void DemoService::holdIfStalled(const std::string& path) {
    std::unique_lock lock(stallMutex_);
    while (!stopping_ && faults_.stalls(path)) {
        stallWake_.wait_for(lock, std::chrono::milliseconds(100));
    }
}

// Each request is printed unless quiet is set, then stored unless its path is under /control/.
void DemoService::record(Role role, const httplib::Request& request,
                         const httplib::Response& response) {
    RequestRecord entry{roleName(role), request.method, request.path, response.status};
    if (!options_.quiet) {
        // Paths only: secrets travel in bodies, which are never logged.
        writeLine("[" + entry.role + "] " + entry.method + " " + entry.path + " -> " +
                  std::to_string(entry.status));
    }
    if (entry.path.starts_with("/control/")) {
        return; // the log is for what the launcher asked, not for the tests' switches
    }
    std::lock_guard lock(logMutex_);
    // Example: at 20000 entries the oldest 10000 are erased, leaving 10000 plus the new one.
    if (requests_.size() >= kMaxRecords) {
        requests_.erase(requests_.begin(), requests_.begin() + kMaxRecords / 2);
    }
    requests_.push_back(std::move(entry));
}

void DemoService::addWebRoutes(httplib::Server& server) {
    // With login-503 on, the answer is an HTML 503 and the body is never parsed; otherwise the
    // desk's status and JSON body are passed through and its summary printed.
    server.Post("/api/login", [this](const httplib::Request& request, httplib::Response& response) {
        if (faults_.login503()) {
            response.status = 503;
            response.set_content("<html><body>Service Unavailable</body></html>", "text/html");
            return;
        }
        const LoginReply reply = loginDesk_.handle(request.body);
        if (!options_.quiet) {
            writeLine("[web] " + reply.summary);
        }
        response.status = reply.status;
        response.set_content(reply.body, kJson);
    });
    server.Get("/api/mirrors", [this](const httplib::Request&, httplib::Response& response) {
        if (faults_.mirrorList500()) {
            response.status = 500;
            response.set_content("{\"error\": \"mirror list unavailable\"}", kJson);
            return;
        }
        response.set_content(mirrorList(false), kJson);
    });
    server.Get("/", [this](const httplib::Request&, httplib::Response& response) {
        response.set_content(downloadPage(options_.launcherVersion, addresses()),
                             "text/html; charset=utf-8");
    });
}

void DemoService::addSiteRoutes(httplib::Server& server) {
    // One catch-all route: sitePage decides for each path, and an empty result becomes a 404 with
    // no body.
    server.Get(R"(/.*)", [this](const httplib::Request& request, httplib::Response& response) {
        if (const auto page = sitePage(request.path, addresses())) {
            response.set_content(page->body, page->contentType);
        } else {
            response.status = 404;
        }
    });
}

void DemoService::addDownloadRoutes(httplib::Server& server) {
    // The pattern admits only the three platform folders, and each gets the same launcher
    // description.
    server.Get(R"(/launcher/(windows|linux|mac)/lks_launcher\.json)",
               [this](const httplib::Request&, httplib::Response& response) {
                   response.set_content(launcherInfo(options_.launcherVersion, addresses()), kJson);
               });
    server.Get("/launcher/windows/appcast.xml", [this](const httplib::Request&,
                                                       httplib::Response& response) {
        response.set_content(appcast(options_.launcherVersion, addresses()), "application/rss+xml");
    });
}

void DemoService::addMirrorRoutes(httplib::Server& server, bool primary) {
    server.Get(R"(/patches/(.+))", [this, primary](const httplib::Request& request,
                                                   httplib::Response& response) {
        // matches[1] is the part after "/patches/"; resolveMirrorPath maps it into the mirror
        // folder, and when it yields no file the answer is 404.
        const auto file = resolveMirrorPath(options_.mirrorDir, request.matches[1].str());
        if (!file) {
            response.status = 404;
            return;
        }
        MirrorBehaviour behaviour;
        // Faults hit the first mirror only, so the launcher can be seen falling back.
        behaviour.corrupt = primary && faults_.corruptMirror();
        behaviour.chunked = primary && faults_.noContentLength();
        behaviour.bytesPerSecond = options_.mirrorBytesPerSecond;
        // Besides the per-request behaviour, the transfer gets the service's shared stop flag.
        serveMirrorFile(*file, behaviour, stopping_, response);
    });
}

void DemoService::addContentRoutes(httplib::Server& server) {
    // mirrors.txt lists the backup order, with the second mirror first.
    server.Get("/mirrors.txt", [this](const httplib::Request&, httplib::Response& response) {
        response.set_content(mirrorList(true), "text/plain");
    });
    server.Get("/content/patchmanifest.txt",
               [this](const httplib::Request&, httplib::Response& response) {
                   // The one-time failure is taken before the file is read, so exactly one request
                   // per arming gets a 500 with no body.
                   if (faults_.takeManifestFailure()) {
                       response.status = 500;
                       return;
                   }
                   bool ok = false;
                   // Read at every request, so a release made meanwhile is served at once.
                   std::string manifest = readWholeFile(options_.manifestFile, ok);
                   if (!ok) {
                       response.status = 404;
                       return;
                   }
                   response.set_content(std::move(manifest), "text/plain");
               });
}

void DemoService::addStatusRoutes(httplib::Server& server) {
    server.Get("/status", [](const httplib::Request&, httplib::Response& response) {
        response.set_content("<html><body><h1>Larkspire status</h1><p>All demo services are "
                             "running.</p></body></html>\n",
                             "text/html");
    });
    server.Post("/control/fault",
                [this](const httplib::Request& request, httplib::Response& response) {
                    // Only "stall" takes the extra path parameter, giving for example
                    // "stall=/content/"; Faults::set then requires the prefix to begin with "/".
                    std::string name = request.get_param_value("name");
                    if (name == "stall") {
                        // A query value cannot hold "=", so the path comes as a parameter of its
                        // own.
                        name += '=';
                        name += request.get_param_value("path");
                    }
                    // Any value of "on" other than "0", including a missing parameter, switches
                    // the fault on.
                    const bool on = request.get_param_value("on") != "0";
                    if (!faults_.set(name, on)) {
                        response.status = 400;
                        response.set_content("unknown fault: " + name + "\n", "text/plain");
                        return;
                    }
                    // Wakes held requests so a stall just lifted frees them at once; the reply
                    // lists every fault that is now on.
                    stallWake_.notify_all();
                    response.set_content(Json(faults_.active()).dump(), kJson);
                });
    // Reset clears the faults and the request log together, so a test starts with neither.
    server.Post("/control/reset", [this](const httplib::Request&, httplib::Response& response) {
        faults_.clear();
        stallWake_.notify_all();
        {
            std::lock_guard lock(logMutex_);
            requests_.clear();
        }
        response.set_content("[]", kJson);
    });
    server.Get("/control/faults", [this](const httplib::Request&, httplib::Response& response) {
        response.set_content(Json(faults_.active()).dump(), kJson);
    });
    // The list is built while logMutex_ is held, so a concurrent record cannot change requests_
    // during the copy; the dump happens after the lock is released.
    server.Get("/control/requests", [this](const httplib::Request&, httplib::Response& response) {
        Json list = Json::array();
        {
            std::lock_guard lock(logMutex_);
            for (const auto& entry : requests_) {
                list.push_back({{"role", entry.role},
                                {"method", entry.method},
                                {"path", entry.path},
                                {"status", entry.status}});
            }
        }
        response.set_content(list.dump(), kJson);
    });
}

// Example with base 30000: ports maps "web" to 30000 through "mirror2" to 30005, mirrors is the
// primary-first list parsed back into an array, and accounts holds names only, not passwords.
std::string DemoService::stateJson() const {
    Json ports = Json::object();
    for (int index = 0; index < kRoleCount; ++index) {
        ports[roleName(static_cast<Role>(index))] = portBase_ + index;
    }
    Json accounts = Json::array();
    for (const auto& account : demoAccounts()) {
        accounts.push_back(account.name);
    }
    const Json state = {{"pid", static_cast<long>(getpid())},
                        {"portBase", portBase_},
                        {"ports", ports},
                        {"mirrors", Json::parse(mirrorList(false))},
                        {"accounts", accounts}};
    // Indented by two spaces and ended with a newline.
    return state.dump(2) + "\n";
}

} // namespace lks::demo
