#include "storetestsupport.h"

#include "launcher/settings.h"
#include "store/savedlogins.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>

namespace lks::testing {

TempDir::TempDir(Where where) {
    std::random_device random;
    std::error_code error;
    const bool memory = where == Where::Memory && std::filesystem::is_directory("/dev/shm", error);
    path_ = (memory ? std::filesystem::path("/dev/shm") : std::filesystem::temp_directory_path()) /
            ("lks-store-" + std::to_string(random()) + "-" + std::to_string(random()));
    std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string runTool(const std::string& command, std::string_view input) {
    const TempDir scratch;
    const auto in = scratch.path() / "in";
    const auto out = scratch.path() / "out";
    writeFile(in, input);
    const std::string line = command + " < '" + in.string() + "' > '" + out.string() + "'";
    const int status = std::system(line.c_str());
    EXPECT_EQ(status, 0) << line;
    return readFile(out);
}

std::filesystem::path useStoreIn(const std::filesystem::path& directory) {
    Settings values = settings();
    values.PatcherBaseDir = directory.string();
    values.UsernameStore = (directory / ".users").string();
    installSettings(values);
    resetSavedLoginsState();
    return values.UsernameStore;
}

void isolateFromUserSessionBus() {
    if (std::getenv("LKS_PRIVATE_SESSION_BUS")) {
        return;
    }
    // Without an address GLib also looks for $XDG_RUNTIME_DIR/bus, then tries to autolaunch
    // a bus, which needs $DISPLAY.
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::unsetenv("DISPLAY");
    ::setenv("XDG_RUNTIME_DIR", "/nonexistent/lks-no-runtime-dir", 1);
}

} // namespace lks::testing
