/*
 * Builds Settings for tests. It starts from the local deployment profile on the every-role port
 * and overrides each host role with its own port when one is given. It then runs the normal
 * settings computation. The install functions also make the resulting caFile the HTTP client's
 * default trust before publishing the settings.
 */
#include "support/local_settings.h"

#include "net/http.h"
#include "support/test_pki.h"

namespace lks::testing {
namespace {

// For example, a port of nullopt with fallback 8443 gives "localhost:8443".
std::string loopbackHost(std::optional<int> port, int fallback) {
    return "localhost:" + std::to_string(port.value_or(fallback));
}

} // namespace

Settings localSettings(const LocalSettingsInputs& inputs) {
    const std::string caFile = inputs.caFile.empty() ? TestPki::instance().caFile() : inputs.caFile;
    const int every = inputs.everyRolePort;
    DeploymentProfile profile = localProfile(every, caFile);
    profile.hosts.webHost = loopbackHost(inputs.webPort, every);
    profile.hosts.siteHost = loopbackHost(inputs.sitePort, every);
    profile.hosts.downloadHost = loopbackHost(inputs.downloadPort, every);
    profile.hosts.contentHost = loopbackHost(inputs.contentPort, every);
    // The status host has no input of its own and always uses the every-role port.
    profile.hosts.statusHost = loopbackHost(std::nullopt, every);
    // The login port follows the same rule as the web host, so a given webPort moves both.
    profile.loginPort = inputs.webPort.value_or(every);

    SettingsInputs settingsInputs;
    settingsInputs.resourcesBase = inputs.resourcesBase;
    settingsInputs.patcherBase = inputs.gameDirectory.string();
    settingsInputs.workingDirectory = inputs.gameDirectory;
    settingsInputs.packaged = false;
    settingsInputs.profile = std::move(profile);
    return computeSettings(settingsInputs);
}

const Settings& installLocalSettings(const LocalSettingsInputs& inputs) {
    Settings values = localSettings(inputs);
    // The default trust is read from values before installSettings moves them away.
    http::setDefaultCaFile(values.caFile);
    installSettings(std::move(values));
    return settings();
}

const Settings& installLocalSettings(const TestHttpsServer& everyRole,
                                     const std::filesystem::path& gameDirectory) {
    LocalSettingsInputs inputs;
    inputs.everyRolePort = everyRole.port();
    inputs.gameDirectory = gameDirectory;
    return installLocalSettings(inputs);
}

} // namespace lks::testing
