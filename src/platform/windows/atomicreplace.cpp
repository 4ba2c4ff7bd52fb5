#include "platform/windows/atomicreplace.h"

#include <cerrno>
#include <cstring>
#include <system_error>

#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

namespace lks::windows {
namespace {

// About a second and a half in all: long enough for a scanner's look, short enough that a
// file the game keeps open fails its update soon.
constexpr int kAttempts = 6;
constexpr DWORD kFirstWaitMilliseconds = 100;

bool heldOpen(DWORD error) {
    return error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION ||
           error == ERROR_LOCK_VIOLATION;
}

std::string quotedName(const std::filesystem::path& path) {
    return "'" + path.string() + "'";
}

// Windows answers ERROR_ACCESS_DENIED both for a target another program holds open and for
// one that no waiting will let us replace. The latter says why; the former says nothing.
std::optional<std::string> lastingRefusal(const std::filesystem::path& target) {
    const DWORD attributes = GetFileAttributesW(target.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        return std::nullopt;
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return "a folder stands in the file's place";
    }
    if ((attributes & FILE_ATTRIBUTE_READONLY) != 0) {
        return "the file is read-only";
    }
    // Asking for the right to delete, sharing everything: a holder that shares no deletion
    // answers with a sharing violation, a security descriptor that denies it with access
    // denied.
    HANDLE probe =
        CreateFileW(target.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (probe == INVALID_HANDLE_VALUE) {
        if (GetLastError() == ERROR_ACCESS_DENIED) {
            return "permission denied: this user may not replace the file";
        }
        return std::nullopt;
    }
    CloseHandle(probe);
    return std::nullopt;
}

} // namespace

std::FILE* createNewFile(const std::filesystem::path& path) {
    const int descriptor =
        _wopen(path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT,
               _S_IREAD | _S_IWRITE);
    if (descriptor < 0) {
        return nullptr;
    }
    std::FILE* file = _fdopen(descriptor, "wb");
    if (file == nullptr) {
        const int error = errno;
        _close(descriptor);
        errno = error;
    }
    return file;
}

std::optional<std::string> writeRefusal(const std::filesystem::path& target) {
    const DWORD attributes = GetFileAttributesW(target.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        return std::nullopt;
    }
    const std::string refused = std::strerror(EACCES) + std::string(": ") + quotedName(target);
    if ((attributes & FILE_ATTRIBUTE_READONLY) != 0) {
        return refused;
    }
    HANDLE probe = CreateFileW(target.c_str(), GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (probe == INVALID_HANDLE_VALUE) {
        return GetLastError() == ERROR_ACCESS_DENIED ? std::optional(refused) : std::nullopt;
    }
    CloseHandle(probe);
    return std::nullopt;
}

void replaceFile(const std::filesystem::path& temporary, const std::filesystem::path& target) {
    DWORD wait = kFirstWaitMilliseconds;
    for (int attempt = 1;; ++attempt) {
        if (MoveFileExW(temporary.c_str(), target.c_str(),
                        MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
            return;
        }
        const DWORD error = GetLastError();
        if (error == ERROR_ACCESS_DENIED) {
            if (std::optional<std::string> refusal = lastingRefusal(target)) {
                throw std::runtime_error("Cannot replace " + quotedName(target) + ": " + *refusal);
            }
        }
        if (!heldOpen(error)) {
            throw std::system_error(static_cast<int>(error), std::system_category(),
                                    "Cannot replace " + quotedName(target));
        }
        if (attempt == kAttempts) {
            throw std::runtime_error("Cannot replace " + quotedName(target) +
                                     ": the file is in use by another program");
        }
        Sleep(wait);
        wait += kFirstWaitMilliseconds;
    }
}

} // namespace lks::windows
