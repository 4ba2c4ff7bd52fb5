/*
 * Implements the store fixture. `useStoreIn` points the settings at a folder's .users,
 * `isolateFromUserSessionBus` removes every route to the user's bus, and the fixtures' `SetUp` run
 * both, with the file-mode fixture also checking that no credential store was found.
 */
#include "storetestsupport.h"

#include <cstdlib>

#include "codec/xz.h"
#include "config/settings.h"
#include "store/savedlogins.h"

namespace lks::testing {

// Copies the current settings and changes the base folder and the store path together. State is
// reset after installing, so the next listing reads the new file.
std::filesystem::path useStoreIn(const std::filesystem::path& directory) {
    Settings values = settings();
    values.PatcherBaseDir = directory.string();
    values.UsernameStore = (directory / ".users").string();
    installSettings(values);
    resetSavedLoginsState();
    return values.UsernameStore;
}

void isolateFromUserSessionBus() {
    // When a wrapper has set this variable, the environment is left as it is so the private bus
    // stays reachable.
    if (std::getenv("LKS_PRIVATE_SESSION_BUS")) {
        return;
    }
    // Without an address GLib also looks for $XDG_RUNTIME_DIR/bus, then tries to autolaunch
    // a bus, which needs $DISPLAY.
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::unsetenv("DISPLAY");
    ::setenv("XDG_RUNTIME_DIR", "/nonexistent/lks-no-runtime-dir", 1);
}

void StoreTest::SetUp() {
    isolateFromUserSessionBus();
    path = useStoreIn(dir.path());
}

std::string StoreTest::text() const {
    return decompressLzma(readFile(path));
}

void FileModeStoreTest::SetUp() {
    StoreTest::SetUp();
    // The first listing settles the mode; the assertion requires file mode.
    get_saved_logins();
    ASSERT_FALSE(usingCredentialStore());
}

} // namespace lks::testing
