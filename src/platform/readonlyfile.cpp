#include "platform/readonlyfile.h"

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "platform/atomicfile.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace lks {

ReadOnlyFile::~ReadOnlyFile() {
    close();
}

#ifdef _WIN32

bool ReadOnlyFile::open(const std::filesystem::path& path) {
    close();
    path_ = path;
    // Others may go on reading, and even replace the file by rename, while it is open.
    HANDLE handle = CreateFileW(path.wstring().c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        openError_ = std::system_category().message(static_cast<int>(GetLastError())) + ": '" +
                     path.string() + "'";
        return false;
    }
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(handle, &size)) {
        openError_ = "cannot read the size of '" + path.string() + "'";
        CloseHandle(handle);
        return false;
    }
    handle_ = handle;
    size_ = static_cast<std::uint64_t>(size.QuadPart);
    return true;
}

void ReadOnlyFile::readAt(std::uint64_t offset, char* out, std::size_t count) const {
    while (count != 0) {
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>(offset & 0xffffffffu);
        at.OffsetHigh = static_cast<DWORD>(offset >> 32);
        const DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(count, 1u << 30));
        DWORD got = 0;
        if (!ReadFile(static_cast<HANDLE>(handle_), out, wanted, &got, &at)) {
            throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                                    path_.string());
        }
        if (got == 0) {
            throw std::runtime_error("'" + path_.string() + "' ended while it was read");
        }
        out += got;
        offset += got;
        count -= got;
    }
}

void ReadOnlyFile::close() {
    if (handle_) {
        CloseHandle(static_cast<HANDLE>(handle_));
        handle_ = nullptr;
    }
}

#else

bool ReadOnlyFile::open(const std::filesystem::path& path) {
    close();
    path_ = path;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        openError_ = systemErrorText(errno) + ": '" + path.string() + "'";
        return false;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        openError_ = systemErrorText(errno) + ": '" + path.string() + "'";
        ::close(fd);
        return false;
    }
    fd_ = fd;
    size_ = static_cast<std::uint64_t>(info.st_size);
#ifdef POSIX_FADV_SEQUENTIAL
    // Patches read the old file mostly front to back.
    ::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
    return true;
}

void ReadOnlyFile::readAt(std::uint64_t offset, char* out, std::size_t count) const {
    while (count != 0) {
        const ssize_t got = ::pread(fd_, out, count, static_cast<off_t>(offset));
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw std::system_error(errno, std::generic_category(), path_.string());
        }
        if (got == 0) {
            throw std::runtime_error("'" + path_.string() + "' ended while it was read");
        }
        out += got;
        offset += static_cast<std::uint64_t>(got);
        count -= static_cast<std::size_t>(got);
    }
}

void ReadOnlyFile::close() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

#endif

} // namespace lks
