// The stand-in child of the Windows tests, in place of the game and of other programs.
//
//   (no arguments) | report ...    writes its command line, its arguments as the system splits
//                                  them and its environment block, in order, to the file named
//                                  by LKS_CHILD_REPORT (UTF-8), then ends with 0
//   exit N                         ends with exit code N
//   crash                          ends by an access violation
//   hold FILE share-delete|no-share-delete READY RELEASE
//                                  opens FILE for reading, sharing reads (and deletion when
//                                  asked), creates READY, and holds FILE until 0.2 seconds
//                                  after RELEASE exists (a minute at most)
#include <cstdlib>
#include <string>

#include <windows.h>
#include <shellapi.h>

namespace {

std::string narrow(const wchar_t* text, std::size_t length) {
    if (length == 0) {
        return {};
    }
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0,
                                         nullptr, nullptr);
    std::string bytes(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), bytes.data(), size, nullptr,
                        nullptr);
    return bytes;
}

int report(int count, wchar_t** arguments) {
    std::string text = "cmdline:" + narrow(GetCommandLineW(), wcslen(GetCommandLineW())) + "\n";
    for (int i = 0; i < count; ++i) {
        text += "arg:" + narrow(arguments[i], wcslen(arguments[i])) + "\n";
    }
    wchar_t* block = GetEnvironmentStringsW();
    for (const wchar_t* entry = block; *entry != L'\0'; entry += wcslen(entry) + 1) {
        text += "env:" + narrow(entry, wcslen(entry)) + "\n";
    }
    FreeEnvironmentStringsW(block);
    wchar_t target[32768];
    if (GetEnvironmentVariableW(L"LKS_CHILD_REPORT", target, 32768) == 0) {
        return 2;
    }
    HANDLE file = CreateFileW(target, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return 3;
    }
    DWORD written = 0;
    const BOOL ok =
        WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    CloseHandle(file);
    return ok && written == text.size() ? 0 : 4;
}

int hold(wchar_t** arguments) {
    const bool shareDelete = wcscmp(arguments[3], L"share-delete") == 0;
    HANDLE file = CreateFileW(arguments[2], GENERIC_READ,
                              FILE_SHARE_READ | (shareDelete ? FILE_SHARE_DELETE : 0), nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return 5;
    }
    HANDLE ready = CreateFileW(arguments[4], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
    CloseHandle(ready);
    for (int waited = 0; waited < 6000; ++waited) {
        if (GetFileAttributesW(arguments[5]) != INVALID_FILE_ATTRIBUTES) {
            // Told to let go, it still holds on a moment, as a scanner finishing its look:
            // the writer's first attempt always meets the hold.
            Sleep(200);
            break;
        }
        Sleep(10);
    }
    CloseHandle(file);
    return 0;
}

// An unhandled crash ends the process with the exception's code, as on a player's machine;
// no debugger is started for it (Wine would start winedbg).
LONG WINAPI endWithTheExceptionCode(EXCEPTION_POINTERS*) {
    return EXCEPTION_EXECUTE_HANDLER;
}

} // namespace

int main() {
    int count = 0;
    wchar_t** arguments = CommandLineToArgvW(GetCommandLineW(), &count);
    if (arguments == nullptr) {
        return 1;
    }
    const std::wstring mode = count > 1 ? arguments[1] : L"report";
    if (mode == L"report") {
        return report(count, arguments);
    }
    if (mode == L"exit" && count > 2) {
        return _wtoi(arguments[2]);
    }
    if (mode == L"crash") {
        SetErrorMode(SEM_NOGPFAULTERRORBOX);
        SetUnhandledExceptionFilter(endWithTheExceptionCode);
        volatile int* volatile nowhere = nullptr;
        *nowhere = 1;
        return 6;
    }
    if (mode == L"hold" && count > 5) {
        return hold(arguments);
    }
    return 1;
}
