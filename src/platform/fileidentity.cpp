/*
 * Reads what the file system records about a regular file without opening its contents: size,
 * modification and change times in nanoseconds, file ID and device. It also finds the per-user
 * state folder from environment variables. Windows and POSIX each get their own version of both
 * functions. Both folder versions go through environmentPath, which treats an unset, empty or
 * relative variable as absent, so a folder that cannot be found comes back as an empty path.
 */
#include "platform/fileidentity.h"

#include <cstdlib>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#endif

namespace lks {
namespace {

std::filesystem::path environmentPath(const char* name) {
#ifdef _WIN32
    // _wgetenv takes and returns wide strings, so a variable holding non-ASCII characters reaches
    // the path intact.
    const wchar_t* value = _wgetenv(std::filesystem::path(name).wstring().c_str());
#else
    const char* value = std::getenv(name);
#endif
    // Unset and empty are treated alike and yield the empty path that callers test with empty().
    if (!value || !*value) {
        return {};
    }
    std::filesystem::path path(value);
    // A relative value is not a place anyone meant: the standards ask to ignore it.
    return path.is_absolute() ? path : std::filesystem::path();
}

} // namespace

#ifdef _WIN32

std::optional<FileIdentity> fileIdentity(const std::filesystem::path& path) {
    // FILE_READ_ATTRIBUTES with every share mode asks only for metadata, so the open never stops
    // another program from writing, renaming or deleting the file meanwhile.
    HANDLE handle = CreateFileW(path.wstring().c_str(), FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return std::nullopt;
    }
    FILE_BASIC_INFO basic{};
    BY_HANDLE_FILE_INFORMATION info{};
    // Two queries are needed because the change time is only in FileBasicInfo, while size, index
    // and volume serial come from the other call; the first failure stops the chain.
    const bool known = GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic) &&
                       GetFileInformationByHandle(handle, &info) &&
                       !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
    // The handle is closed before either return, so neither the failing nor the succeeding path
    // leaks it.
    CloseHandle(handle);
    if (!known) {
        return std::nullopt;
    }
    FileIdentity identity;
    // The size arrives as two 32-bit halves: high 1 and low 0 give 4294967296 bytes.
    identity.size = (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
    // 100-nanosecond ticks.
    identity.modifiedNs = basic.LastWriteTime.QuadPart * 100;
    // These ticks count from 1601, not from 1970 as on POSIX, so the values are comparable only on
    // the same platform.
    identity.changedNs = basic.ChangeTime.QuadPart * 100;
    identity.fileId = (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
    identity.device = info.dwVolumeSerialNumber;
    return identity;
}

std::filesystem::path playerStateFolder() {
    const std::filesystem::path local = environmentPath("LOCALAPPDATA");
    // An empty base stays empty instead of becoming a relative "Larkspire" that would resolve
    // against the working directory.
    return local.empty() ? local : local / "Larkspire";
}

#else

std::optional<FileIdentity> fileIdentity(const std::filesystem::path& path) {
    struct stat info {};
    // stat follows symbolic links, and S_ISREG rejects directories, devices and pipes, which get
    // no identity.
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return std::nullopt;
    }
    FileIdentity identity;
    identity.size = static_cast<std::uint64_t>(info.st_size);
#ifdef __APPLE__
    identity.modifiedNs =
        std::int64_t{info.st_mtimespec.tv_sec} * 1'000'000'000 + info.st_mtimespec.tv_nsec;
    identity.changedNs =
        std::int64_t{info.st_ctimespec.tv_sec} * 1'000'000'000 + info.st_ctimespec.tv_nsec;
#else
    // The seconds are widened before multiplying so a 32-bit time_t cannot overflow: 1,700,000,000
    // s times 1e9 is 1.7e18, below the int64 limit of about 9.2e18.
    identity.modifiedNs = std::int64_t{info.st_mtim.tv_sec} * 1'000'000'000 + info.st_mtim.tv_nsec;
    identity.changedNs = std::int64_t{info.st_ctim.tv_sec} * 1'000'000'000 + info.st_ctim.tv_nsec;
#endif
    identity.fileId = static_cast<std::uint64_t>(info.st_ino);
    identity.device = static_cast<std::uint64_t>(info.st_dev);
    return identity;
}

std::filesystem::path playerStateFolder() {
#ifdef __APPLE__
    const std::filesystem::path home = environmentPath("HOME");
    return home.empty() ? home : home / "Library/Application Support/Larkspire";
#else
    // With XDG_STATE_HOME unset or relative and HOME=/home/p, the result is
    // /home/p/.local/state/larkspire.
    std::filesystem::path base = environmentPath("XDG_STATE_HOME");
    if (base.empty()) {
        const std::filesystem::path home = environmentPath("HOME");
        if (home.empty()) {
            return {};
        }
        base = home / ".local/state";
    }
    return base / "larkspire";
#endif
}

#endif

} // namespace lks
