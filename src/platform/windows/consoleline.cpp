/*
 * Writes one line to a Windows console as UTF-16, but only after checking that standard output is
 * a console and flushing the C library's buffer.
 */
#include "platform/windows/consoleline.h"

#include <cstdio>
#include <string>

#include <windows.h>

#include "platform/windows/utf16.h"

namespace lks::windows {

bool writeConsoleLine(std::string_view line) {
    const HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    // GetConsoleMode fails for a pipe or a file, so such output gets false here.
    if (output == nullptr || output == INVALID_HANDLE_VALUE || !GetConsoleMode(output, &mode)) {
        return false;
    }
    // Whatever went through the C library before must come first.
    std::fflush(stdout);
    const std::wstring text = widen(std::string(line)) + L"\n";
    DWORD written = 0;
    return WriteConsoleW(output, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

} // namespace lks::windows
