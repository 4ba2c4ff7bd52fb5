/*
 * Loads the WinSparkle update library at run time, resolves its eight entry points by name, and
 * starts it only when every entry point is found and the public key file gives non-empty text. The
 * resolved table is copied into the file-scope library only after init has run, so checkForUpdates
 * and cleanupLibrary do nothing whenever setup stopped early. The two static callbacks reach the
 * launcher through the atomic shutdownChannel, which is set before they are registered. Cleanup is
 * registered for process exit only after a successful start.
 */
#include "updater/updater.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include <windows.h>

#include "config/settings.h"
#include "gui/processexit.h"
#include "gui/resourcepath.h"
#include "platform/console.h"
#include "platform/windows/utf16.h"

namespace lks {
namespace {

// The library's published entry points, resolved by name from the loaded DLL.
extern "C" {
using CanShutdownCallback = int(__cdecl*)();
using ShutdownRequestCallback = void(__cdecl*)();
using SetAppcastUrl = void(__cdecl*)(const char* url);
using SetAppDetails = void(__cdecl*)(const wchar_t* companyName, const wchar_t* appName,
                                     const wchar_t* appVersion);
using SetDsaPubPem = int(__cdecl*)(const char* dsaPubPem);
using SetCanShutdownCallback = void(__cdecl*)(CanShutdownCallback callback);
using SetShutdownRequestCallback = void(__cdecl*)(ShutdownRequestCallback callback);
using NoArguments = void(__cdecl*)();
}

// Each pointer stays null until resolve finds its name.
struct WinSparkle {
    SetAppcastUrl set_appcast_url = nullptr;
    SetAppDetails set_app_details = nullptr;
    SetDsaPubPem set_dsa_pub_pem = nullptr;
    SetCanShutdownCallback set_can_shutdown_callback = nullptr;
    SetShutdownRequestCallback set_shutdown_request_callback = nullptr;
    NoArguments init = nullptr;
    NoArguments check_update_without_ui = nullptr;
    NoArguments cleanup = nullptr;
};

// Set once the library runs; read by its callbacks on its own threads.
std::atomic<MessageChannel*> shutdownChannel{nullptr};
// Stays all null unless the constructor reaches its end, which is why checkForUpdates and
// cleanupLibrary test their pointer before calling.
WinSparkle library;

// A packaged build carries the DLL beside the executable and lets Windows find it; otherwise
// it sits in the game directory.
HMODULE loadLibrary() {
    if (isPackagedBuild()) {
        return LoadLibraryW(L"WinSparkle.dll");
    }
    return LoadLibraryW(widen(settings().PatcherBaseDir + "/WinSparkle.dll").c_str());
}

// GetProcAddress gives a generic procedure pointer, so it is cast through void* to the typed
// pointer. When the name is not found the pointer is left null and the result is false.
template <typename Function> bool resolve(HMODULE module, const char* name, Function& function) {
    function = reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(module, name)));
    return function != nullptr;
}

std::optional<WinSparkle> loadWinSparkle() {
    HMODULE module = loadLibrary();
    if (module == nullptr) {
        return std::nullopt;
    }
    WinSparkle found;
    // The && chain stops at the first missing name, and a partly filled table is then dropped.
    const bool complete =
        resolve(module, "win_sparkle_set_appcast_url", found.set_appcast_url) &&
        resolve(module, "win_sparkle_set_app_details", found.set_app_details) &&
        resolve(module, "win_sparkle_set_dsa_pub_pem", found.set_dsa_pub_pem) &&
        resolve(module, "win_sparkle_set_can_shutdown_callback", found.set_can_shutdown_callback) &&
        resolve(module, "win_sparkle_set_shutdown_request_callback",
                found.set_shutdown_request_callback) &&
        resolve(module, "win_sparkle_init", found.init) &&
        resolve(module, "win_sparkle_check_update_without_ui", found.check_update_without_ui) &&
        resolve(module, "win_sparkle_cleanup", found.cleanup);
    if (!complete) {
        return std::nullopt; // never unloaded: nothing else holds the module
    }
    return found;
}

// The key as text with every line end a single line feed.
std::optional<std::string> readPublicKey() {
    const std::string name = resource_path("resources/dsa_pub.pem");
    // Built from char8_t so that the path bytes are taken as UTF-8, not as the narrow code page.
    std::ifstream in(std::filesystem::path(reinterpret_cast<const char8_t*>(name.c_str())),
                     std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    // Binary mode keeps every '\r' in the bytes, so the loop below sees them.
    const std::string raw{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::string text;
    text.reserve(raw.size());
    // A "\r\n" pair becomes one '\n' and a lone '\r' becomes '\n'. For example, "A\r\nB\rC"
    // becomes "A\nB\nC".
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '\r') {
            text.push_back('\n');
            if (i + 1 < raw.size() && raw[i + 1] == '\n') {
                ++i;
            }
        } else {
            text.push_back(raw[i]);
        }
    }
    return text;
}

void cleanupLibrary() {
    if (library.cleanup != nullptr) {
        library.cleanup();
    }
}

} // namespace

Updater::Updater(MessageChannel& channel) : launcherToGui_(channel) {
    std::optional<WinSparkle> loaded = loadWinSparkle();
    if (!loaded) {
        writeLine("Update service not available: WinSparkle.dll could not be loaded.");
        return;
    }
    // Without the key the library would install whatever the feed names unchecked.
    const std::optional<std::string> key = readPublicKey();
    // An empty key file is treated the same as one that cannot be read.
    if (!key || key->empty()) {
        writeLine("Update service not started: resources/dsa_pub.pem could not be read.");
        return;
    }
    // Set before the callbacks are registered and before init, so a callback on a library thread
    // always finds it. The channel must outlive any library thread that may call requestShutdown.
    shutdownChannel = &launcherToGui_;
    loaded->set_appcast_url(settings().DefaultAppcast.c_str());
    loaded->set_app_details(L"Larkspire", L"Larkspire Launcher", widen(settings().Version).c_str());
    loaded->set_dsa_pub_pem(key->c_str());
    loaded->set_can_shutdown_callback(&Updater::canShutdown);
    loaded->set_shutdown_request_callback(&Updater::requestShutdown);
    loaded->init();
    // Copied only after init, so a partial setup never reaches checkForUpdates or cleanupLibrary.
    library = *loaded;
    atProcessExit(&cleanupLibrary);
}

void Updater::checkForUpdates() {
    if (library.check_update_without_ui != nullptr) {
        library.check_update_without_ui();
    }
}

// Always agrees to shut down.
int Updater::canShutdown() {
    return 1;
}

void Updater::requestShutdown() {
    if (MessageChannel* channel = shutdownChannel.load()) {
        // Does nothing when the library never started; otherwise it asks the launcher to exit with
        // the LAUNCHER_EXIT code.
        channel->post(Message::record({std::int64_t{LAUNCHER_EXIT}}));
    }
}

} // namespace lks
