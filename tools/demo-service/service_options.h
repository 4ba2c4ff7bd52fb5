#pragma once
// Command-line options of the demo service.

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace lks::demo {

struct ServiceOptions {
    int portBase = 0; // 0: any free run of six ports
    std::filesystem::path certFile;
    std::filesystem::path keyFile;
    std::filesystem::path mirrorDir;
    std::filesystem::path manifestFile;
    std::filesystem::path stateFile;
    std::filesystem::path cookieFile; // empty: cookies last only as long as the service
    int queueSteps = 3;
    std::size_t mirrorBytesPerSecond = 0;
    std::string launcherVersion = "1.5.4";
    std::vector<std::string> faults;
    bool quiet = false;
    bool help = false;
};

// The defaults of this build (its port base and demo directory), then the arguments.
// Throws std::invalid_argument with a message for an unknown or malformed option.
ServiceOptions parseServiceOptions(const std::vector<std::string>& arguments);

std::string serviceUsage();

} // namespace lks::demo
