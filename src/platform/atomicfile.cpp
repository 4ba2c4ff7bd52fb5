/*
 * Replaces a file whole by writing a uniquely named temporary file beside it and renaming that
 * over the target. open follows the target's symbolic links and refuses anything that is not a
 * regular file. It then creates the temporary exclusively, under a name made of the target name, a
 * marker, the writer's process id and a random suffix. write appends through a buffered stream.
 * commit flushes the data to disk, checks that the target may be written, carries over its
 * permission bits, renames the temporary over it and syncs the directory. A stored error makes
 * later calls throw, and the destructor removes an uncommitted temporary.
 * removeLeftoverTemporaryFiles recognizes the same names and deletes those whose writer has ended.
 */
#include "platform/atomicfile.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <random>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#ifdef _WIN32
#include <windows.h>
#include <io.h>
#include <process.h>

#include "platform/windows/atomicreplace.h"
#else
#include <csignal>

#include <fcntl.h>
#include <unistd.h>
#endif

namespace lks {
namespace {

// Temporary names are "." + target name + this marker + "<pid>-" + suffix; temporaryBase,
// isAtomicFileTemporaryName and writerOf all depend on this shape.
constexpr std::string_view kMarker = ".lkstmp-";
// Twelve hex digits carry 48 bits of the random value.
constexpr std::size_t kSuffixLength = 12;
// 1 MiB stream buffer, so large contents reach the file in few system writes.
constexpr std::size_t kWriteBufferSize = 1 << 20;

std::string randomSuffix() {
    static std::atomic<std::uint64_t> counter{0};
    // One engine per thread, seeded from random_device, the clock and the thread id.
    thread_local std::mt19937_64 engine(
        std::random_device{}() ^
        static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
        std::hash<std::thread::id>{}(std::this_thread::get_id()));
    // The process-wide counter is mixed in, so that threads whose engines were seeded alike still
    // give different values.
    const std::uint64_t value = engine() ^ (counter.fetch_add(1) * 0x9E3779B97F4A7C15ull);
    static constexpr char hex[] = "0123456789abcdef";
    std::string text(kSuffixLength, '0');
    for (std::size_t i = 0; i < kSuffixLength; ++i) {
        // Digit i takes bits 4i to 4i+3, lowest first: a value ending in 0x21 gives a suffix
        // starting "12".
        text[i] = hex[(value >> (4 * i)) & 0x0f];
    }
    return text;
}

[[noreturn]] void throwErrno(int error, const std::string& what) {
    throw std::system_error(error, std::generic_category(), what);
}

// The data only survives a power cut once the file system has it, not the page cache.
int flushToDisk(std::FILE* file) {
#ifdef _WIN32
    return _commit(_fileno(file));
#else
    return ::fsync(::fileno(file));
#endif
}

// The rename itself is only durable once the directory entry reaches the disk.
void syncDirectory(const std::filesystem::path& directory) {
#ifndef _WIN32
    // An empty parent means the current directory. Failures are ignored, because the rename has
    // already happened and this call only makes it durable.
    const int fd =
        ::open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
#else
    (void)directory;
#endif
}

// Fails rather than reuse a name that exists.
std::FILE* createNewFile(const std::filesystem::path& path) {
#ifdef _WIN32
    // By the UTF-16 name: the C library's narrow names are in the ANSI code page, not UTF-8.
    return windows::createNewFile(path);
#else
    return std::fopen(path.c_str(), "wbx"); // "x": C11's exclusive mode
#endif
}

std::string temporaryBase(const std::string& targetName) {
    return "." + targetName + std::string(kMarker);
}

long currentProcessId() {
#ifdef _WIN32
    return static_cast<long>(_getpid());
#else
    return static_cast<long>(::getpid());
#endif
}

// Whether the process that wrote a temporary file may still be writing it. A name without a
// process id (or one that cannot be asked about) counts as abandoned.
bool writerIsAlive(long pid) {
    // writerOf gives 0 for names without a process id, so those count as abandoned.
    if (pid <= 0) {
        return false;
    }
#ifdef _WIN32
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
    if (process == nullptr) {
        return false;
    }
    const bool running = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
    CloseHandle(process);
    return running;
#else
    // Signal 0 only asks whether the process exists. EPERM means it exists under another user, so
    // it counts as alive. A reused pid also counts as alive and its file is kept.
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
#endif
}

bool isHexDigit(char c) {
    // Lowercase only, matching the digits randomSuffix produces.
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

// The writer's process id in a temporary file's name ("<pid>-<suffix>" after the marker),
// or 0 when the name carries none.
long writerOf(const std::string& fileName) {
    // rfind finds the last marker, so a target name that itself contains the marker still parses.
    const std::size_t marker = fileName.rfind(kMarker);
    if (marker == std::string::npos) {
        return 0;
    }
    const std::size_t start = marker + kMarker.size();
    const std::size_t dash = fileName.find('-', start);
    if (dash == std::string::npos) {
        return 0;
    }
    long pid = 0;
    for (std::size_t i = start; i < dash; ++i) {
        // Stops before pid could overflow a long; a longer or non-digit id gives 0 and is treated
        // as abandoned. Example: ".a.lkstmp-1234-0123456789ab" gives 1234.
        if (fileName[i] < '0' || fileName[i] > '9' || pid > 1'000'000'000) {
            return 0;
        }
        pid = pid * 10 + (fileName[i] - '0');
    }
    return pid;
}

} // namespace

std::filesystem::path resolveFileLinks(const std::filesystem::path& path) {
    // As many links as the system itself follows before it gives up (ELOOP).
    constexpr int kMaxLinks = 40;
    std::filesystem::path resolved = path;
    // Relative link targets are taken from the link's own directory. The loop stops at the first
    // path that is not a link, at a read error, or after 40 hops. It returns the last path
    // reached, which may still be a link.
    for (int followed = 0; followed < kMaxLinks; ++followed) {
        std::error_code error;
        if (!std::filesystem::is_symlink(std::filesystem::symlink_status(resolved, error))) {
            break;
        }
        const std::filesystem::path next = std::filesystem::read_symlink(resolved, error);
        if (error) {
            break;
        }
        resolved = next.is_absolute() ? next : resolved.parent_path() / next;
    }
    return resolved;
}

namespace {

// The errno value that names why path may not be replaced, and the path to name with it.
std::optional<std::pair<int, std::filesystem::path>> refusalOf(const std::filesystem::path& path) {
    const std::filesystem::path resolved = resolveFileLinks(path);
    std::error_code error;
    // symlink_status does not follow links, so a path still a link after the hops shows as symlink
    // and is refused as a loop.
    const std::filesystem::file_type type = std::filesystem::symlink_status(resolved, error).type();
    switch (type) {
    case std::filesystem::file_type::regular:
    case std::filesystem::file_type::not_found:
    case std::filesystem::file_type::none: // cannot be asked: the creation will tell
        return std::nullopt;
    case std::filesystem::file_type::symlink: // still a link after every link was followed
        return std::pair(ELOOP, path);
    case std::filesystem::file_type::directory:
        return std::pair(EISDIR, resolved);
    default:
        // Renaming over a device or a pipe would replace it for every program on the system.
        return std::pair(ENODEV, resolved);
    }
}

std::string refusalText(int error, const std::filesystem::path& path) {
    // ENODEV stands for every type that is neither a regular file nor a directory, so its text is
    // fixed instead of taken from the system.
    return (error == ENODEV ? std::string("Not a regular file") : systemErrorText(error)) + ": '" +
           path.string() + "'";
}

} // namespace

std::optional<std::string> replacementRefusal(const std::filesystem::path& path) {
    if (const auto refusal = refusalOf(path)) {
        return refusalText(refusal->first, refusal->second);
    }
    return std::nullopt;
}

std::string systemErrorText(int error) {
    return std::generic_category().message(error);
}

bool isAtomicFileTemporaryName(const std::string& fileName) {
    const std::size_t marker = fileName.rfind(kMarker);
    // Needs a leading dot and the marker past position 0, as temporaryBase gives for a non-empty
    // target name. Example: ".save.json.lkstmp-4321-0123456789ab" passes, and so does a name with
    // only the 12-digit suffix after the marker.
    if (fileName.empty() || fileName.front() != '.' || marker == std::string::npos || marker == 0) {
        return false;
    }
    // After the marker: the suffix, or the writer's process id, a dash and the suffix.
    std::string_view rest = std::string_view(fileName).substr(marker + kMarker.size());
    if (const std::size_t dash = rest.find('-'); dash != std::string_view::npos) {
        const std::string_view pid = rest.substr(0, dash);
        if (pid.empty() ||
            !std::all_of(pid.begin(), pid.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            return false;
        }
        rest.remove_prefix(dash + 1);
    }
    return rest.size() == kSuffixLength && std::all_of(rest.begin(), rest.end(), isHexDigit);
}

int removeLeftoverTemporaryFiles(const std::filesystem::path& directory,
                                 const std::optional<std::string>& targetName) {
    int removed = 0;
    std::error_code error;
    // Iteration stops at its first error, and the count so far is returned.
    std::filesystem::directory_iterator it(directory.empty() ? "." : directory, error);
    for (; !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
        const std::string name = it->path().filename().string();
        // With a target name, the entry must start with that target's temporaryBase. Files of a
        // live writer are kept, and this process's own pid always counts as alive.
        if (!isAtomicFileTemporaryName(name) ||
            (targetName && name.rfind(temporaryBase(*targetName), 0) != 0) ||
            writerIsAlive(writerOf(name))) {
            continue;
        }
        std::error_code itemError;
        // Only regular files are removed; a failed removal skips that entry.
        if (it->is_regular_file(itemError) && std::filesystem::remove(it->path(), itemError)) {
            ++removed;
        }
    }
    return removed;
}

AtomicFile::AtomicFile(std::filesystem::path target, AtomicFileMode mode)
    : target_(std::move(target)), mode_(mode) {}

AtomicFile::~AtomicFile() {
    // Neither a successful commit nor a rename leaves a temporary to remove; every other path
    // does.
    if (!committed_) {
        discard();
    }
}

bool AtomicFile::open() {
    // Already open returns true. An earlier open that has since been committed, or an earlier
    // failure, returns false, so a file is opened at most once.
    if (file_) {
        return true;
    }
    if (opened_ || openError_) {
        return false;
    }
    // A linked file (a dotfile kept in a repository, game files on another disk) is replaced
    // where it lives, beside itself, and the link stays; links are followed to files only.
    if (const auto refusal = refusalOf(target_)) {
        // The refusal is stored, so commit and write report the same reason.
        openErrno_ = refusal->first;
        openError_ = refusalText(refusal->first, refusal->second);
        return false;
    }
    // The temporary goes in the directory of the file the links lead to, so the rename replaces
    // that file and the links keep pointing at it.
    target_ = resolveFileLinks(target_);
    const std::filesystem::path directory = target_.parent_path();
    const std::string base = temporaryBase(target_.filename().string());
    int error = EIO;
    // Up to 16 names are tried. Only EEXIST, a name already taken, leads to another try; any other
    // error ends the loop.
    for (int attempt = 0; attempt < 16; ++attempt) {
        std::filesystem::path candidate =
            directory / (base + std::to_string(currentProcessId()) + "-" + randomSuffix());
        // Cleared so that a failure which leaves errno unset is reported as EIO.
        errno = 0;
        file_ = createNewFile(candidate);
        if (file_) {
            temporary_ = std::move(candidate);
            opened_ = true;
            // Must run before any I/O on the stream.
            std::setvbuf(file_, nullptr, _IOFBF, kWriteBufferSize);
            // These bits serve a new target; for an existing one, commit copies its bits over them
            // unless replaceExisting is set. A failure leaves the umask bits.
            if (mode_.newFile) {
                std::error_code ignored;
                std::filesystem::permissions(temporary_, *mode_.newFile,
                                             std::filesystem::perm_options::replace, ignored);
            }
            return true;
        }
        error = errno ? errno : EIO;
        if (error != EEXIST) {
            break;
        }
    }
    openErrno_ = error;
    openError_ = systemErrorText(error) + ": '" + target_.string() + "'";
    return false;
}

void AtomicFile::write(std::string_view data) {
    // Once a write failed, every later write throws the same message, so no data follows a gap.
    if (writeError_) {
        throw std::runtime_error(*writeError_);
    }
    if (!file_) {
        throw std::runtime_error(openError_ ? *openError_
                                            : "Cannot write '" + target_.string() + "'");
    }
    if (data.empty()) {
        return;
    }
    errno = 0;
    // A short fwrite counts as a failure.
    if (std::fwrite(data.data(), 1, data.size(), file_) != data.size()) {
        const int error = errno ? errno : EIO;
        writeError_ = "Cannot write '" + temporary_.string() + "': " + systemErrorText(error);
        throwErrno(error, "Cannot write '" + temporary_.string() + "'");
    }
}

void AtomicFile::commit() {
    // A commit with no write opens the file once, so empty contents replace the target; a failed
    // open leaves openError_ set, and the check below throws.
    if (!file_ && !opened_ && !openError_) {
        // Nothing was written: an empty file.
        open();
    }
    if (!file_) {
        throw std::runtime_error(openError_ ? *openError_
                                            : "Cannot write '" + target_.string() + "'");
    }
    if (writeError_) {
        throw std::runtime_error(*writeError_);
    }
    errno = 0;
    // The data must reach the disk before the rename: fflush hands the stream buffer to the
    // system, and flushToDisk forces it onto the disk.
    const bool flushed = std::fflush(file_) == 0 && flushToDisk(file_) == 0;
    // errno is read before fclose can change it.
    const int flushError = errno ? errno : EIO;
    // The stream is closed on every path, and file_ is cleared so discard does not close it again;
    // the temporary stays until the destructor removes it.
    const int closeResult = std::fclose(file_);
    file_ = nullptr;
    if (!flushed || closeResult != 0) {
        writeError_ = "Cannot write '" + temporary_.string() + "'";
        // When the flush succeeded but closing failed, EIO is reported.
        throwErrno(flushed ? EIO : flushError, *writeError_);
    }
    std::error_code error;
    const auto status = std::filesystem::status(target_, error);
    // A target that exists but may not be written makes commit throw before the rename, so the old
    // contents stay; the destructor then removes the temporary.
    if (std::filesystem::exists(status)) {
        if (std::optional<std::string> refused = targetWriteError()) {
            throw std::runtime_error(*refused);
        }
        if (!mode_.replaceExisting) {
            // Copies the target's bits onto the temporary, so after the rename the file keeps
            // them; a failure is ignored.
            std::filesystem::permissions(temporary_, status.permissions(),
                                         std::filesystem::perm_options::replace, error);
        }
    }
#ifdef _WIN32
    windows::replaceFile(temporary_, target_);
#else
    std::filesystem::rename(temporary_, target_, error);
    if (error) {
        throw std::system_error(error, "Cannot replace '" + target_.string() + "'");
    }
#endif
    // After the rename the temporary name is gone; committed_ keeps the destructor from trying to
    // remove it.
    committed_ = true;
    syncDirectory(target_.parent_path());
}

std::optional<std::string> AtomicFile::targetWriteError() const {
    std::error_code error;
    if (!std::filesystem::exists(target_, error)) {
        return std::nullopt;
    }
#ifdef _WIN32
    return windows::writeRefusal(target_);
#else
    errno = 0;
    // Opening for reading and writing without truncation tests write permission and leaves the
    // contents unchanged; when errno is unset, EACCES is reported.
    std::FILE* probe = std::fopen(target_.string().c_str(), "r+b");
    if (!probe) {
        return systemErrorText(errno ? errno : EACCES) + ": '" + target_.string() + "'";
    }
    std::fclose(probe);
    return std::nullopt;
#endif
}

void AtomicFile::discard() {
    if (file_) {
        // Closes the stream without syncing to disk; the temporary is then removed, and any error
        // is ignored.
        std::fclose(file_);
        file_ = nullptr;
    }
    if (!temporary_.empty()) {
        std::error_code ignored;
        std::filesystem::remove(temporary_, ignored);
    }
}

void writeFileAtomically(const std::filesystem::path& path, std::string_view bytes,
                         AtomicFileMode mode) {
    // Any throw from write or commit leaves this object's destructor to remove the temporary.
    AtomicFile file(path, mode);
    if (!file.open()) {
        throw std::system_error(file.openErrno(), std::generic_category(),
                                "Cannot create a temporary file for '" + path.string() + "'");
    }
    file.write(bytes);
    file.commit();
}

} // namespace lks
