// The platform identifier: which game files and which engine build this machine gets.

#include <filesystem>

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
    const HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    const auto isWow64Process2 =
        kernel ? reinterpret_cast<IsWow64Process2Fn>(
                     reinterpret_cast<void*>(GetProcAddress(kernel, "IsWow64Process2")))
               : nullptr;
    USHORT processMachine = 0;
    USHORT nativeMachine = 0;
    if (isWow64Process2 && isWow64Process2(GetCurrentProcess(), &processMachine, &nativeMachine)) {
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

} // namespace

std::string getPlatform() {
#if defined(_WIN32)
    const std::string architecture = nativeArchitectureName();
    const bool is64 =
        architecture.size() >= 2 && architecture.compare(architecture.size() - 2, 2, "64") == 0;
    if (!is64) {
        return "win32";
    }
    std::error_code ignored;
    return std::filesystem::exists(".use_32bit", ignored) ? "win32" : "win64";
#elif defined(__APPLE__)
    return "darwin";
#else
    return "linux2";
#endif
}

} // namespace lks
