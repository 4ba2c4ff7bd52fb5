// One patch run of the soak, in a process of its own so that the soak can kill it anywhere.
// Usage: patcher_soak_child CA_FILE PORT GAME_DIR MANIFEST MIRRORS STALL_MS RESULT [MOMENT MARK]
//
// MANIFEST holds the manifest's JSON, MIRRORS one mirror base URL a line. When the run ends,
// RESULT gets "done" and then the names of the files the run left out of date, a line each.
// With MOMENT, the first worker that reaches that moment (see patcher/testpoints.h) writes
// MARK and stops there until the process is killed.

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "codec/json.h"
#include "config/settings.h"
#include "patcher/Patcher.h"
#include "patcher/testpoints.h"
#include "support/local_settings.h"

namespace {

std::string stopAt;
std::string markFile;
std::atomic<bool> stopped{false};

void stopHere(const char* moment) {
    if (stopAt != moment || stopped.exchange(true)) {
        return;
    }
    std::ofstream(markFile) << moment << "\n";
    while (true) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
}

std::string wholeFile(const char* path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 8 && argc != 10) {
        std::fprintf(stderr,
                     "usage: %s CA PORT GAME MANIFEST MIRRORS STALL_MS RESULT [MOMENT MARK]\n",
                     argv[0]);
        return 2;
    }
    lks::testing::LocalSettingsInputs inputs;
    inputs.caFile = argv[1];
    inputs.everyRolePort = std::stoi(argv[2]);
    inputs.gameDirectory = argv[3];
    lks::testing::installLocalSettings(inputs);
    lks::Timeouts limits = lks::timeouts();
    limits.downloadStall = std::chrono::milliseconds(std::stol(argv[6]));
    lks::installTimeouts(limits);

    lks::setManifestForTesting(lks::parseJson(wholeFile(argv[4])));
    std::vector<std::string> mirrors;
    std::istringstream lines(wholeFile(argv[5]));
    for (std::string line; std::getline(lines, line);) {
        mirrors.push_back(line);
    }
    lks::setMirrorsForTesting(mirrors);
    if (argc == 10) {
        stopAt = argv[8];
        markFile = argv[9];
        lks::setTestPointHandler(&stopHere);
    }

    const lks::PatchSummary summary = lks::Patch(nullptr, nullptr);
    std::ofstream result(argv[7]);
    result << "done\n";
    for (const std::string& name : summary.notUpToDate) {
        result << name << "\n";
    }
    return summary.stoppedEarly ? 1 : 0;
}
