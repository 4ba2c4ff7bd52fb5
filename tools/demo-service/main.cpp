// lks-demo-service: the local stand-in for the Larkspire service, for the demo and the tests.

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include "demo_service.h"
#include "login_desk.h"
#include "platform/console.h"

namespace {

void writeStateFile(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    // Written beside and renamed, so a script polling for it never reads half of it.
    const std::filesystem::path temporary = path.string() + ".tmp";
    {
        std::ofstream out(temporary, std::ios::trunc);
        out << text;
        if (!out.flush()) {
            throw std::runtime_error("cannot write " + temporary.string());
        }
    }
    std::filesystem::rename(temporary, path);
}

// Waits for SIGTERM, SIGINT or SIGHUP, or for the parent to go away: the service never
// outlives the script or test that started it.
void waitForEnd(pid_t parent) {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGHUP);
    const timespec interval{0, 500'000'000};
    while (getppid() == parent) {
        if (sigtimedwait(&signals, nullptr, &interval) >= 0) {
            return;
        }
    }
}

void printBanner(const lks::demo::DemoService& service) {
    lks::writeLine("Larkspire demo service on " + service.origin(lks::demo::Role::Web) +
                   " (ports " + std::to_string(service.portBase()) + " to " +
                   std::to_string(service.portBase() + lks::demo::kRoleCount - 1) + ")");
    lks::writeLine("Demo accounts (password \"larkspire\"):");
    for (const auto& account : lks::demo::demoAccounts()) {
        lks::writeLine("  " + account.name + ": " + account.about);
    }
}

} // namespace

int main(int argc, char** argv) {
    // Blocked before any thread exists, so only waitForEnd() ever takes these signals.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    signal(SIGPIPE, SIG_IGN);
    const pid_t parent = getppid();
    prctl(PR_SET_PDEATHSIG, SIGTERM);

    lks::demo::ServiceOptions options;
    try {
        options = lks::demo::parseServiceOptions(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const std::invalid_argument& error) {
        std::cerr << "lks-demo-service: " << error.what() << "\n" << lks::demo::serviceUsage();
        return 2;
    }
    if (options.help) {
        std::cout << lks::demo::serviceUsage();
        return 0;
    }
    try {
        lks::demo::DemoService service(options);
        service.start();
        writeStateFile(options.stateFile, service.stateJson());
        if (!options.quiet) {
            printBanner(service);
        }
        waitForEnd(parent);
        service.stop();
        std::error_code ignored;
        std::filesystem::remove(options.stateFile, ignored);
    } catch (const std::exception& error) {
        std::cerr << "lks-demo-service: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
