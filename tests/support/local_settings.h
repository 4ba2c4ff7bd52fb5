#pragma once
// Settings for a test: every host role on a local test server, the game directory in a
// temporary place, and only the test CA trusted.
//
//   TestHttpsServer server;
//   TemporaryDirectory game;
//   installLocalSettings(server, game.path());          // every role on one server
//
//   LocalSettingsInputs inputs;                        // or role by role
//   inputs.everyRolePort = server.port();
//   inputs.contentPort = manifestServer.port();
//   inputs.webPort = unusedLoopbackPort();             // the web host is down
//   inputs.gameDirectory = game.path();
//   installLocalSettings(inputs);

#include <filesystem>
#include <optional>
#include <string>

#include "config/settings.h"
#include "support/test_https_server.h"

namespace lks::testing {

struct LocalSettingsInputs {
    // The port of every host role not named below ("localhost:PORT").
    int everyRolePort = 0;
    std::optional<int> webPort;      // login (SSLConnection, loginUrl), mirror list, download page
    std::optional<int> sitePort;     // news page, siteBase
    std::optional<int> downloadPort; // launcher information, appcast, fall-back mirror /patches/
    std::optional<int> contentPort;  // backup mirror list, patch manifest
    // PatcherBaseDir (and so the .users file); an absolute path.
    std::filesystem::path gameDirectory;
    std::optional<std::string> resourcesBase; // as RESOURCES_BASE
    std::string caFile;                       // empty: TestPki::instance().caFile()
};

// Settings computed as at start-up, from these inputs instead of the process's.
Settings localSettings(const LocalSettingsInputs& inputs);

// Installs localSettings(inputs) and makes their caFile the HTTP client's default trust.
// Returns the installed settings.
const Settings& installLocalSettings(const LocalSettingsInputs& inputs);
const Settings& installLocalSettings(const TestHttpsServer& everyRole,
                                     const std::filesystem::path& gameDirectory);

} // namespace lks::testing
