/*
 * Repeats positional reads until the full count has arrived, using ReadFile with an OVERLAPPED
 * offset on Windows and pread elsewhere. It throws on a read error, and also when a read returns
 * nothing before the count is met.
 */
#include "platform/readexactly.h"

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <string>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace lks::platform_detail {

#ifdef _WIN32

void readExactlyAt(void* handle, std::uint64_t offset, char* out, std::size_t count,
                   const std::filesystem::path& path) {
    while (count != 0) {
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>(offset & 0xffffffffu);
        at.OffsetHigh = static_cast<DWORD>(offset >> 32);
        // ReadFile takes a 32-bit count, so each call asks for at most 1 GiB; reading 3 GiB takes
        // at least three calls.
        const DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(count, 1u << 30));
        DWORD got = 0;
        if (!ReadFile(static_cast<HANDLE>(handle), out, wanted, &got, &at)) {
            throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                                    path.string());
        }
        // A read that succeeds with zero bytes means end of file. Without this check the loop
        // would repeat forever.
        if (got == 0) {
            throw std::runtime_error("'" + path.string() + "' ended while it was read");
        }
        out += got;
        offset += got;
        count -= got;
    }
}

#else

void readExactlyAt(int fd, std::uint64_t offset, char* out, std::size_t count,
                   const std::filesystem::path& path) {
    while (count != 0) {
        // pread may return fewer bytes than asked for, so the loop moves on by what arrived and
        // asks for the rest. pread leaves the descriptor's file position untouched.
        const ssize_t got = ::pread(fd, out, count, static_cast<off_t>(offset));
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw std::system_error(errno, std::generic_category(), path.string());
        }
        if (got == 0) {
            throw std::runtime_error("'" + path.string() + "' ended while it was read");
        }
        out += got;
        offset += static_cast<std::uint64_t>(got);
        count -= static_cast<std::size_t>(got);
    }
}

#endif

} // namespace lks::platform_detail
