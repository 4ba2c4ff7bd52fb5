#pragma once
// The demo service: one HTTPS server per host role of the local profile, plus a second
// mirror, all on loopback ports from the port base on.

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "faults.h"
#include "login_desk.h"
#include "service_options.h"
#include "site_content.h"

namespace httplib {
class Server;
struct Request;
struct Response;
} // namespace httplib

namespace lks::demo {

// Port offsets from the base, as the local profile assigns them.
enum class Role { Web = 0, Site = 1, Download = 2, Content = 3, Status = 4, Mirror2 = 5 };
inline constexpr int kRoleCount = 6;
const char* roleName(Role role);

struct RequestRecord {
    std::string role;
    std::string method;
    std::string path; // without the query
    int status = 0;
};

class DemoService {
public:
    explicit DemoService(ServiceOptions options);
    ~DemoService();
    DemoService(const DemoService&) = delete;
    DemoService& operator=(const DemoService&) = delete;

    // Binds every port and starts serving. Throws std::runtime_error with the reason.
    void start();
    // Ends held and slow requests and stops every server; safe to call twice.
    void stop();

    int portBase() const { return portBase_; }
    std::string origin(Role role) const; // "https://localhost:<port>"
    Faults& faults() { return faults_; }
    // The ports, the pid and the mirrors as JSON, for the scripts and tests.
    std::string stateJson() const;

private:
    void addWebRoutes(httplib::Server& server);
    void addSiteRoutes(httplib::Server& server);
    void addDownloadRoutes(httplib::Server& server);
    void addContentRoutes(httplib::Server& server);
    void addStatusRoutes(httplib::Server& server);
    void addMirrorRoutes(httplib::Server& server, bool primary);
    void record(Role role, const httplib::Request& request, const httplib::Response& response);
    // Holds a request whose path is to stall until the fault is lifted or the service stops.
    void holdIfStalled(const std::string& path);
    std::string mirrorList(bool backup) const;
    SiteAddresses addresses() const;

    ServiceOptions options_;
    int portBase_ = 0;
    Faults faults_;
    LoginDesk loginDesk_;
    std::vector<std::unique_ptr<httplib::Server>> servers_;
    std::vector<std::thread> listeners_;
    std::atomic<bool> stopping_{false};
    std::mutex stallMutex_;
    std::condition_variable stallWake_;
    mutable std::mutex logMutex_;
    std::vector<RequestRecord> requests_;
};

// The first of six consecutive loopback ports that are all free at the moment of asking.
int findFreePortBase();

} // namespace lks::demo
