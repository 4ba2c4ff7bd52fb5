/*
 * Whole-file reading, read-only mapping and whole-file writing for the benchmark tools, each
 * throwing std::runtime_error with the path and the system's error text when a system call fails.
 * readWholeFile copies a file into a string, sizing it from fstat and then reading until end of
 * file. MappedFile maps a file for its own lifetime and hands out a view that stays valid only
 * while the object lives. writeWholeFile creates or truncates the target and writes until every
 * byte has gone.
 */
#pragma once
// Whole-file reads and writes for the benchmark tools.

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace lks::bench {

inline std::string readWholeFile(const char* path) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        throw std::runtime_error(std::string(path) + ": " + std::strerror(errno));
    }
    struct stat info {};
    std::string data;
    // The fstat size is only a first guess: when fstat fails or reports zero, as for pipes or some
    // special files, the string starts empty and grows as reads arrive.
    if (fstat(fd, &info) == 0 && info.st_size > 0) {
        data.resize(static_cast<std::size_t>(info.st_size));
    }
    std::size_t used = 0;
    for (;;) {
        // Growing by 64 KiB whenever the buffer is full means read always has room. For a regular
        // file sized exactly by fstat, this adds one spare block so the final read can return 0,
        // and resize(used) trims it again.
        if (used == data.size()) {
            data.resize(data.size() + 65536);
        }
        const ssize_t got = read(fd, data.data() + used, data.size() - used);
        // A read interrupted by a signal is retried rather than reported as a failure.
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            // errno is saved first because close may overwrite it before the message is built.
            const int error = errno;
            close(fd);
            throw std::runtime_error(std::string(path) + ": " + std::strerror(error));
        }
        if (got == 0) {
            break;
        }
        used += static_cast<std::size_t>(got);
    }
    close(fd);
    data.resize(used);
    return data;
}

// A whole file mapped read-only: the page cache's own pages, without copying them.
class MappedFile {
public:
    explicit MappedFile(const char* path) {
        const int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            throw std::runtime_error(std::string(path) + ": " + std::strerror(errno));
        }
        struct stat info {};
        if (fstat(fd, &info) != 0) {
            const int error = errno;
            close(fd);
            throw std::runtime_error(std::string(path) + ": " + std::strerror(error));
        }
        size_ = static_cast<std::size_t>(info.st_size);
        // mmap rejects a length of zero, so an empty file is never mapped: data_ stays null and
        // view() returns an empty view.
        if (size_ != 0) {
            // MAP_POPULATE asks Linux to fault the pages in up front. The mapping is private and
            // read-only, so nothing can be written back to the file.
            void* mapped = mmap(nullptr, size_, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
            if (mapped == MAP_FAILED) {
                const int error = errno;
                close(fd);
                throw std::runtime_error(std::string(path) + ": " + std::strerror(error));
            }
            data_ = static_cast<const char*>(mapped);
        }
        // Closing the descriptor here leaves the mapping in place; it stays valid until munmap in
        // the destructor.
        close(fd);
    }
    ~MappedFile() {
        if (data_ != nullptr) {
            munmap(const_cast<char*>(data_), size_);
        }
    }
    // Copying is deleted so that exactly one object owns the mapping and munmap runs once for it.
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    // For an empty file this returns "" with size 0, so callers always get a non-null pointer.
    std::string_view view() const { return {data_ == nullptr ? "" : data_, size_}; }

private:
    const char* data_ = nullptr;
    std::size_t size_ = 0;
};

inline void writeWholeFile(const char* path, std::string_view data) {
    // O_TRUNC discards any earlier contents. The 0644 mode applies only when the file is created,
    // and the umask still narrows it.
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        throw std::runtime_error(std::string(path) + ": " + std::strerror(errno));
    }
    while (!data.empty()) {
        // write may accept fewer bytes than asked; remove_prefix drops what was written and the
        // loop sends the rest. EINTR retries the same call.
        const ssize_t put = write(fd, data.data(), data.size());
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put < 0) {
            const int error = errno;
            close(fd);
            throw std::runtime_error(std::string(path) + ": " + std::strerror(error));
        }
        data.remove_prefix(static_cast<std::size_t>(put));
    }
    // close can report a delayed write error, so its result is checked, unlike the close calls on
    // the error paths above.
    if (close(fd) != 0) {
        throw std::runtime_error(std::string(path) + ": " + std::strerror(errno));
    }
}

} // namespace lks::bench
