#include "platform/atomicfile.h"

#include <system_error>

#ifdef _WIN32
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <string>
#else
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#endif

namespace lks {

#ifdef _WIN32

namespace {

[[noreturn]] void throwLastError(const std::string& what) {
    throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), what);
}

} // namespace

void writeFileAtomically(const std::filesystem::path& path, std::string_view bytes) {
    static std::atomic<unsigned> counter{0};
    const std::wstring temp = path.wstring() + L".tmp-" + std::to_wstring(GetCurrentProcessId()) +
                              L"-" + std::to_wstring(counter.fetch_add(1));
    HANDLE file = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        throwLastError("create " + path.string());
    }
    std::size_t written = 0;
    bool ok = true;
    while (ok && written < bytes.size()) {
        DWORD chunk = 0;
        const DWORD want =
            static_cast<DWORD>(std::min<std::size_t>(bytes.size() - written, 1u << 30));
        ok = WriteFile(file, bytes.data() + written, want, &chunk, nullptr) != 0;
        written += chunk;
    }
    ok = ok && FlushFileBuffers(file) != 0;
    const DWORD error = ok ? 0 : GetLastError();
    CloseHandle(file);
    if (!ok) {
        DeleteFileW(temp.c_str());
        throw std::system_error(static_cast<int>(error), std::system_category(),
                                "write " + path.string());
    }
    if (!MoveFileExW(temp.c_str(), path.wstring().c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        const DWORD moveError = GetLastError();
        DeleteFileW(temp.c_str());
        throw std::system_error(static_cast<int>(moveError), std::system_category(),
                                "replace " + path.string());
    }
}

#else

namespace {

[[noreturn]] void throwErrno(int error, const std::string& what) {
    throw std::system_error(error, std::generic_category(), what);
}

void writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            throwErrno(errno, "write");
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

// The rename itself is only durable once the directory entry reaches the disk.
void syncDirectory(const std::filesystem::path& directory) {
    const int fd =
        ::open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

// Temporary files carry their writer's process id, so that one left behind by a killed
// writer can be told from one another process is still writing.
std::string tempPrefix(const std::filesystem::path& path) {
    return path.filename().string() + ".tmp-";
}

void removeAbandonedTempFiles(const std::filesystem::path& path) {
    const std::string prefix = tempPrefix(path);
    const std::filesystem::path directory = path.parent_path().empty() ? "." : path.parent_path();
    std::error_code error;
    for (std::filesystem::directory_iterator it(directory, error), end; !error && it != end;
         it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (name.rfind(prefix, 0) != 0) {
            continue;
        }
        const long pid = std::strtol(name.c_str() + prefix.size(), nullptr, 10);
        if (pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) {
            ::unlink(it->path().c_str());
        }
    }
}

} // namespace

void writeFileAtomically(const std::filesystem::path& path, std::string_view bytes) {
    std::string temp =
        (path.parent_path() / tempPrefix(path)).string() + std::to_string(::getpid()) + "-XXXXXX";
    // mkstemp creates the file 0600 and exclusively, so two writers never share a temp file.
    const int fd = ::mkstemp(temp.data());
    if (fd < 0) {
        throwErrno(errno, "create a temporary file for " + path.string());
    }
    bool open = true;
    try {
        if (::fchmod(fd, S_IRUSR | S_IWUSR) != 0) {
            throwErrno(errno, "set permissions");
        }
        writeAll(fd, bytes);
        if (::fsync(fd) != 0) {
            throwErrno(errno, "flush");
        }
        open = false;
        if (::close(fd) != 0) {
            throwErrno(errno, "close");
        }
    } catch (const std::system_error& error) {
        if (open) {
            ::close(fd);
        }
        ::unlink(temp.c_str());
        throw std::system_error(error.code(), std::string(error.what()) + " " + temp);
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        const int error = errno;
        ::unlink(temp.c_str());
        throwErrno(error, "replace " + path.string());
    }
    syncDirectory(path.parent_path());
    removeAbandonedTempFiles(path);
}

#endif

} // namespace lks
