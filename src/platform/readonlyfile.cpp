/*
 * Opens a file for reading only, records its size at open time and serves positional reads through
 * readExactlyAt, with a Windows branch and a POSIX branch. open first closes any file already
 * held. On failure it leaves no handle open and puts a message in openError_. The destructor
 * closes whatever is open.
 */
#include "platform/readonlyfile.h"

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "platform/atomicfile.h"
#include "platform/readexactly.h"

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
    // The size is read only here, so size() keeps this value even if the file later changes.
    if (!GetFileSizeEx(handle, &size)) {
        openError_ = "cannot read the size of '" + path.string() + "'";
        CloseHandle(handle);
        return false;
    }
    // The handle is stored only after both steps succeed, so a failed open leaves handle_ null.
    handle_ = handle;
    size_ = static_cast<std::uint64_t>(size.QuadPart);
    return true;
}

void ReadOnlyFile::readAt(std::uint64_t offset, char* out, std::size_t count) const {
    platform_detail::readExactlyAt(handle_, offset, out, count, path_);
}

void ReadOnlyFile::close() {
    // Resetting the handle lets close run more than once, since both open and the destructor call
    // it.
    if (handle_) {
        CloseHandle(static_cast<HANDLE>(handle_));
        handle_ = nullptr;
    }
}

#else

bool ReadOnlyFile::open(const std::filesystem::path& path) {
    close();
    path_ = path;
    // O_CLOEXEC keeps the descriptor out of any program this process later starts.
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
    platform_detail::readExactlyAt(fd_, offset, out, count, path_);
}

void ReadOnlyFile::close() {
    // Setting fd_ back to -1 makes a second close do nothing.
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

#endif

} // namespace lks
