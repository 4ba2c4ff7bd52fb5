#include "platform/windows/symbols.h"

#include <cstdint>
#include <cstdlib>
#include <mutex>

#include <windows.h>
#include <dbghelp.h>

#include "platform/demangle.h"

namespace lks::windows {
namespace {

std::string narrow(const wchar_t* text) {
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (size <= 1) {
        return {};
    }
    std::string bytes(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, bytes.data(), size, nullptr, nullptr);
    bytes.pop_back(); // the terminating null
    return bytes;
}

} // namespace

FrameSymbol lookUpFrame(const void* returnAddress) {
    // The debug-help library serves one thread at a time.
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    const HANDLE process = GetCurrentProcess();
    static const bool ready = [process] {
        SymSetOptions(SYMOPT_DEFERRED_LOADS | SYMOPT_LOAD_LINES | SYMOPT_UNDNAME);
        return SymInitialize(process, nullptr, TRUE) == TRUE;
    }();
    FrameSymbol found;
    if (!ready || returnAddress == nullptr) {
        return found;
    }
    // The call lies before the return address, and may be the last instruction of a line.
    const auto address = reinterpret_cast<DWORD64>(returnAddress) - 1;
    // The wide forms: file names may hold any letter, and the narrow ones are in the ANSI
    // code page.
    alignas(SYMBOL_INFOW) char buffer[sizeof(SYMBOL_INFOW) + 1024 * sizeof(wchar_t)] = {};
    auto* symbol = reinterpret_cast<SYMBOL_INFOW*>(buffer);
    symbol->SizeOfStruct = sizeof(SYMBOL_INFOW);
    symbol->MaxNameLen = 1024;
    DWORD64 offset = 0;
    if (SymFromAddrW(process, address, &offset, symbol)) {
        found.function = demangle(narrow(symbol->Name).c_str());
    }
    IMAGEHLP_LINEW64 line{};
    line.SizeOfStruct = sizeof line;
    DWORD column = 0;
    if (SymGetLineFromAddrW64(process, address, &column, &line) && line.FileName != nullptr) {
        found.file = narrow(line.FileName);
        found.line = line.LineNumber;
    }
    return found;
}

} // namespace lks::windows
