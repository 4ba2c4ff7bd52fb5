// The platform identifier: which game files and which engine build this machine gets.

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "patcher/Patcher.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace lks {
namespace {

#ifdef _WIN32
// The name of the machine's own processor architecture, also when this process runs
// emulated (a 32-bit launcher on 64-bit Windows, an x64 build on ARM64).
std::string nativeArchitectureName() {
    using IsWow64Process2Fn = BOOL(WINAPI*)(HANDLE, USHORT*, USHORT*);
    // Looked up by name rather than called directly, so the program still starts where kernel32
    // lacks the function. A null pointer leads to the GetNativeSystemInfo fallback below.
    const HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    const auto isWow64Process2 =
        kernel ? reinterpret_cast<IsWow64Process2Fn>(
                     reinterpret_cast<void*>(GetProcAddress(kernel, "IsWow64Process2")))
               : nullptr;
    USHORT processMachine = 0;
    USHORT nativeMachine = 0;
    if (isWow64Process2 && isWow64Process2(GetCurrentProcess(), &processMachine, &nativeMachine)) {
        // nativeMachine is what the host runs, whatever the process runs as. An unlisted value
        // falls through to the fallback.
        switch (nativeMachine) {
        case IMAGE_FILE_MACHINE_AMD64:
            return "AMD64";
        case 0xAA64: // IMAGE_FILE_MACHINE_ARM64
            return "ARM64";
        case IMAGE_FILE_MACHINE_IA64:
            return "IA64";
        case IMAGE_FILE_MACHINE_I386:
            return "x86";
        default:
            break;
        }
    }
    // Any architecture not listed below counts as x86, so getPlatform then picks win32.
    SYSTEM_INFO info{};
    GetNativeSystemInfo(&info);
    switch (info.wProcessorArchitecture) {
    case PROCESSOR_ARCHITECTURE_AMD64:
        return "AMD64";
    case 12: // PROCESSOR_ARCHITECTURE_ARM64
        return "ARM64";
    case PROCESSOR_ARCHITECTURE_IA64:
        return "IA64";
    case PROCESSOR_ARCHITECTURE_ARM:
        return "ARM";
    default:
        return "x86";
    }
}
#endif

// Only Windows reports an architecture. The other systems leave it empty, since getPlatform
// ignores it there.
PlatformFacts thisMachine() {
#if defined(_WIN32)
    return {PlatformFacts::System::Windows, nativeArchitectureName()};
#elif defined(__APPLE__)
    return {PlatformFacts::System::MacOS, {}};
#else
    return {PlatformFacts::System::Linux, {}};
#endif
}

std::mutex factsLock;
std::optional<PlatformFacts> factsForTesting;

// Reads the test override under the same lock setPlatformFactsForTesting takes, so a concurrent
// swap never tears the optional. Without an override, the machine is queried afresh on every call.
PlatformFacts currentFacts() {
    std::lock_guard lock(factsLock);
    return factsForTesting ? *factsForTesting : thisMachine();
}

} // namespace

std::string getPlatform() {
    const PlatformFacts facts = currentFacts();
    switch (facts.system) {
    case PlatformFacts::System::Windows: {
        const std::string& architecture = facts.architecture;
        // A name ending in "64" counts as 64-bit: "AMD64", "ARM64" and "IA64" pass, while "x86"
        // and "ARM" do not.
        const bool is64 =
            architecture.size() >= 2 && architecture.compare(architecture.size() - 2, 2, "64") == 0;
        if (!is64) {
            return "win32";
        }
        // A file named .use_32bit, looked up relative to the working directory, forces the 32-bit
        // build on a 64-bit machine. An error while checking counts as absent, giving win64.
        std::error_code ignored;
        return std::filesystem::exists(".use_32bit", ignored) ? "win32" : "win64";
    }
    case PlatformFacts::System::MacOS:
        return "darwin";
    case PlatformFacts::System::Linux:
        break;
    }
    // Linux leaves the switch by break, so every enum value, and any value outside it, ends in a
    // return.
    return "linux2";
}

void setPlatformFactsForTesting(std::optional<PlatformFacts> facts) {
    std::lock_guard lock(factsLock);
    factsForTesting = std::move(facts);
}

} // namespace lks
