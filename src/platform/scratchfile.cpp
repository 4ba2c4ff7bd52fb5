/*
 * Creates a scratch file in a folder the caller chooses, appends to its end and reads it back by
 * position through readExactlyAt. size_ serves both as the length written so far and as the offset
 * of the next write, so append and readAt never depend on a file position. On Windows it makes a
 * file with a new name that is deleted on close. On POSIX it uses an unnamed O_TMPFILE file where
 * the system allows it, and otherwise a mkostemp name that is unlinked at once. open first closes
 * any earlier file.
 */
#include "platform/scratchfile.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "platform/atomicfile.h"
#include "platform/readexactly.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>
#endif

namespace lks {

ScratchFile::~ScratchFile() {
    close();
}

#ifdef _WIN32

namespace {

std::string windowsErrorText(DWORD error) {
    return std::system_category().message(static_cast<int>(error));
}

} // namespace

bool ScratchFile::open(const std::filesystem::path& folder) {
    close();
    folder_ = folder;
    // Deleted when the last handle closes, which the system does for a process that dies.
    static std::atomic<unsigned> serial{0};
    // Tries up to 100 names. Only a name clash moves on to the next attempt; any other error ends
    // the open.
    for (int attempt = 0; attempt < 100; ++attempt) {
        // A name is built from the process id, the serial and the tick count, for example
        // ".lks-scratch-4120-0-98765".
        const std::wstring name = L".lks-scratch-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                                  std::to_wstring(serial++) + L"-" +
                                  std::to_wstring(GetTickCount64());
        HANDLE handle =
            CreateFileW((folder / name).wstring().c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                        CREATE_NEW, FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
        if (handle != INVALID_HANDLE_VALUE) {
            handle_ = handle;
            // A new file starts empty, so the write offset starts again at 0.
            size_ = 0;
            return true;
        }
        const DWORD error = GetLastError();
        if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) {
            openError_ = windowsErrorText(error) + ": '" + folder.string() + "'";
            return false;
        }
    }
    openError_ = "no free name for a scratch file in '" + folder.string() + "'";
    return false;
}

void ScratchFile::append(const char* data, std::size_t size) {
    while (size != 0) {
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>(size_ & 0xffffffffu);
        at.OffsetHigh = static_cast<DWORD>(size_ >> 32);
        // WriteFile takes a 32-bit count, so each call writes at most 1 GiB.
        const DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
        DWORD written = 0;
        if (!WriteFile(static_cast<HANDLE>(handle_), data, wanted, &written, &at) || written == 0) {
            throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                                    "a scratch file in '" + folder_.string() + "'");
        }
        data += written;
        size -= written;
        // size_ grows only by bytes the system confirms were written, so after a throw it still
        // marks the end of the good data.
        size_ += written;
    }
}

void ScratchFile::readAt(std::uint64_t offset, char* out, std::size_t count) const {
    // The folder stands in for the file's path in read errors.
    platform_detail::readExactlyAt(handle_, offset, out, count, folder_);
}

void ScratchFile::close() {
    if (handle_) {
        CloseHandle(static_cast<HANDLE>(handle_));
        handle_ = nullptr;
    }
}

#else

bool ScratchFile::open(const std::filesystem::path& folder) {
    close();
    folder_ = folder;
    int fd = -1;
#ifdef O_TMPFILE
    // A file with no name at all, where the file system offers it.
    fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
#endif
    if (fd < 0) {
        // Otherwise a name no one else can guess, taken away at once.
        std::string name = (folder / ".lks-scratch-XXXXXX").string();
        // mkostemp fills in the XXXXXX inside name and creates the file exclusively, so an
        // existing file is never opened. The unlink then leaves only the descriptor.
        fd = ::mkostemp(name.data(), O_CLOEXEC);
        if (fd >= 0) {
            ::unlink(name.c_str());
        }
    }
    if (fd < 0) {
        // errno here comes from the last call that failed.
        openError_ = systemErrorText(errno) + ": '" + folder.string() + "'";
        return false;
    }
    fd_ = fd;
    size_ = 0;
    return true;
}

void ScratchFile::append(const char* data, std::size_t size) {
    while (size != 0) {
        // Writing at size_ puts each write at the tracked end, whatever the descriptor's own
        // position is.
        const ssize_t written = ::pwrite(fd_, data, size, static_cast<off_t>(size_));
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw std::system_error(errno, std::generic_category(),
                                    "a scratch file in '" + folder_.string() + "'");
        }
        data += written;
        size -= static_cast<std::size_t>(written);
        size_ += static_cast<std::uint64_t>(written);
    }
}

void ScratchFile::readAt(std::uint64_t offset, char* out, std::size_t count) const {
    platform_detail::readExactlyAt(fd_, offset, out, count, folder_);
}

void ScratchFile::close() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

#endif

} // namespace lks
