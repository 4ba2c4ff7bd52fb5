/*
 * Starts a child program directly and polls it until it ends, with one Windows branch and one
 * POSIX branch chosen at compile time. Each start builds the child's environment from the
 * launcher's own, with the requested variables replacing any of the same name. It then passes a
 * command line (Windows) or an argument vector (POSIX) to the system's start call. ChildProcess
 * holds only the process handle or pid and, once learned, the exit code. Once poll has read the
 * code, later calls return it without asking the system again.
 */
#include "platform/process.h"

#include <algorithm>
#include <cerrno>
#include <cwchar>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#ifdef _WIN32
#include <windows.h>

#include "platform/windows/commandline.h"
#include "platform/windows/utf16.h"
#else
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// The process's environment array, ended by a null pointer, which childEnvironment walks.
extern char** environ;
#endif

namespace lks {
namespace {

using EnvironmentList = std::vector<std::pair<std::string, std::string>>;

} // namespace

#ifdef _WIN32

namespace {

// Reads GetLastError when called, so it must come straight after the failing call, before anything
// else can reset the error code.
std::system_error lastError(const std::string& what) {
    return std::system_error(static_cast<int>(GetLastError()), std::system_category(), what);
}

// A variable's name: up to the first "=" after the first character, since entries such as
// "=C:=C:\\Games" name a drive's current directory.
std::wstring nameOf(const std::wstring& entry) {
    // An entry with no "=" gives npos, so the whole entry is its name; "PATH=x" gives "PATH".
    return entry.substr(0, entry.find(L'=', 1));
}

// Windows compares variable names as it sorts them: ordinal, without regard to case (upper
// case: "_" sorts after the letters).
int compareNames(const std::wstring& a, const std::wstring& b) {
    // CompareStringOrdinal returns CSTR_LESS_THAN, CSTR_EQUAL or CSTR_GREATER_THAN. Subtracting
    // CSTR_EQUAL turns these into a negative number, zero or a positive number, like strcmp.
    return CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(),
                                static_cast<int>(b.size()), TRUE) -
           CSTR_EQUAL;
}

// Compares names without regard to case, so "path" in extra replaces an inherited "Path".
bool setsName(const EnvironmentList& extra, const std::wstring& name) {
    return std::any_of(extra.begin(), extra.end(), [&](const auto& entry) {
        return compareNames(widen(entry.first), name) == 0;
    });
}

// The launcher's environment block without the names `extra` sets, then `extra` itself:
// NAME=value entries sorted by name, as Windows keeps them, each ended by a null character,
// and one more at the end.
std::wstring childEnvironment(const EnvironmentList& extra) {
    std::vector<std::wstring> entries;
    // This may return null, and then the child gets only the extra variables.
    wchar_t* own = GetEnvironmentStringsW();
    if (own != nullptr) {
        // The block is a run of null-terminated strings ended by an empty one. Stepping by wcslen
        // plus one moves to the next entry until the empty one is reached.
        for (const wchar_t* entry = own; *entry != L'\0'; entry += wcslen(entry) + 1) {
            const std::wstring text(entry);
            if (!setsName(extra, nameOf(text))) {
                entries.push_back(text);
            }
        }
        // The block is copied into entries first, then handed back, since nothing here points into
        // it afterwards.
        FreeEnvironmentStringsW(own);
    }
    for (const auto& [name, value] : extra) {
        entries.push_back(widen(name + "=" + value));
    }
    // stable_sort keeps entries whose names compare equal in their present order, with inherited
    // ones before extra ones.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const std::wstring& a, const std::wstring& b) {
                         return compareNames(nameOf(a), nameOf(b)) < 0;
                     });
    std::wstring block;
    for (const std::wstring& entry : entries) {
        block += entry;
        block += L'\0';
    }
    // Each entry already ends in its own null, and this extra null ends the whole block.
    block += L'\0';
    return block;
}

} // namespace

ChildProcess ChildProcess::start(const std::string& program, const ChildOptions& options) {
    // No application name: the system looks the program's name up itself, starting with the
    // current directory and adding ".exe". CreateProcessW may write into the buffer.
    std::wstring commandLine = windows::commandLine(program, options.arguments);
    // Both buffers are locals that outlive CreateProcessW. CREATE_UNICODE_ENVIRONMENT tells the
    // system that the block holds wide characters.
    std::wstring environment = childEnvironment(options.environment);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    // Passing FALSE for handle inheritance gives the child none of the launcher's handles.
    // CREATE_NO_WINDOW keeps a console window from opening, and the null directory leaves the
    // child in the launcher's current directory.
    if (!CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE,
                        CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT, environment.data(), nullptr,
                        &startup, &info)) {
        throw lastError("Cannot start " + program);
    }
    // The primary thread's handle is never used, so only the process handle is kept; poll uses it
    // and the destructor closes it.
    CloseHandle(info.hThread);
    ChildProcess child;
    child.process_ = info.hProcess;
    return child;
}

// Leaves the moved-from object with a null handle, so its destructor closes nothing and its poll
// returns the copied exit code.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : process_(std::exchange(other.process_, nullptr)), exitCode_(other.exitCode_) {}

// Swapping hands this object's old handle to other, and other's destructor then closes it.
ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    std::swap(process_, other.process_);
    std::swap(exitCode_, other.exitCode_);
    return *this;
}

ChildProcess::~ChildProcess() {
    if (process_ != nullptr) {
        CloseHandle(static_cast<HANDLE>(process_));
    }
}

// Once an exit code is known it is returned straight away. A null handle, left behind by a move,
// returns whatever code is stored.
std::optional<std::int64_t> ChildProcess::poll() {
    if (exitCode_ || process_ == nullptr) {
        return exitCode_;
    }
    // A zero timeout turns the wait into a test: WAIT_TIMEOUT means the child is still running,
    // and WAIT_OBJECT_0 means it has ended.
    const DWORD state = WaitForSingleObject(static_cast<HANDLE>(process_), 0);
    if (state == WAIT_TIMEOUT) {
        return std::nullopt;
    }
    if (state != WAIT_OBJECT_0) {
        throw lastError("Cannot wait for the game");
    }
    DWORD code = 0;
    if (!GetExitCodeProcess(static_cast<HANDLE>(process_), &code)) {
        throw lastError("Cannot read the game's exit code");
    }
    // Widening the unsigned DWORD keeps every code non-negative, so 0xFFFFFFFF reads as
    // 4294967295.
    exitCode_ = static_cast<std::int64_t>(code);
    return exitCode_;
}

bool standardStreamsAreTerminals() {
    // The game gets no console on Windows; nothing asks this there.
    return false;
}

void ensureOwnerExecutable(const std::filesystem::path& file) {
    // Windows has no execute bit; starting the engine reports a missing file.
    (void)file;
}

#else

namespace {

// Owns the file actions and attributes for one posix_spawn call. Once construction has finished,
// the destructor frees both even when a later check throws.
class SpawnSetup {
public:
    SpawnSetup() {
        check(posix_spawn_file_actions_init(&actions_), "posix_spawn_file_actions_init");
        check(posix_spawnattr_init(&attributes_), "posix_spawnattr_init");
    }
    ~SpawnSetup() {
        posix_spawnattr_destroy(&attributes_);
        posix_spawn_file_actions_destroy(&actions_);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    // The posix_spawn functions return an error number instead of setting errno, so check puts
    // that number into the exception.
    static void check(int error, const char* what) {
        if (error != 0) {
            throw std::system_error(error, std::generic_category(), what);
        }
    }

    posix_spawn_file_actions_t actions_;
    posix_spawnattr_t attributes_;
};

// Matches names exactly, with case counting, unlike the Windows branch.
bool setsName(const EnvironmentList& extra, std::string_view name) {
    return std::any_of(extra.begin(), extra.end(),
                       [&](const auto& entry) { return entry.first == name; });
}

// The launcher's environment as NAME=value entries, without the names `extra` sets, then
// `extra` itself.
std::vector<std::string> childEnvironment(const EnvironmentList& extra) {
    std::vector<std::string> entries;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        // An entry with no "=" keeps its whole text as its name.
        if (!setsName(extra, text.substr(0, text.find('=')))) {
            entries.emplace_back(text);
        }
    }
    for (const auto& [name, value] : extra) {
        entries.push_back(name + "=" + value);
    }
    // Nothing is sorted here: the inherited entries keep their order, and the extra entries follow
    // in the order given.
    return entries;
}

} // namespace

ChildProcess ChildProcess::start(const std::string& program, const ChildOptions& options) {
    SpawnSetup setup;
    // Reopens standard input on the null device, so the child can never read the launcher's input.
    SpawnSetup::check(
        posix_spawn_file_actions_addopen(&setup.actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0),
        "posix_spawn_file_actions_addopen");
    if (!options.inheritOutput) {
        // Without inheritOutput, both output streams are reopened in the child onto the null
        // device; with it, they stay the launcher's own.
        for (int descriptor : {STDOUT_FILENO, STDERR_FILENO}) {
            SpawnSetup::check(posix_spawn_file_actions_addopen(&setup.actions_, descriptor,
                                                               "/dev/null", O_WRONLY, 0),
                              "posix_spawn_file_actions_addopen");
        }
    }

    // The game starts with the signal state of a fresh program, whatever libraries in the
    // launcher blocked or ignored (a SIGPIPE ignored here would otherwise stay ignored).
    sigset_t none;
    sigemptyset(&none);
    sigset_t restored;
    sigemptyset(&restored);
    sigaddset(&restored, SIGPIPE);
    sigaddset(&restored, SIGXFSZ);
    // SETSIGMASK starts the child with no signals blocked. SETSIGDEF resets only the signals in
    // restored, SIGPIPE and SIGXFSZ, to their default actions.
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (options.newSession) {
        // The child starts in a session of its own, which has no controlling terminal.
        flags |= POSIX_SPAWN_SETSID;
    }
    SpawnSetup::check(posix_spawnattr_setsigmask(&setup.attributes_, &none),
                      "posix_spawnattr_setsigmask");
    SpawnSetup::check(posix_spawnattr_setsigdefault(&setup.attributes_, &restored),
                      "posix_spawnattr_setsigdefault");
    SpawnSetup::check(posix_spawnattr_setflags(&setup.attributes_, flags),
                      "posix_spawnattr_setflags");

    // posix_spawn takes arrays of char*, so the path and a copy of each argument go into buffers
    // owned here. These buffers live until posix_spawn returns.
    std::vector<char> path(program.begin(), program.end());
    path.push_back('\0');
    std::vector<std::string> argumentTexts = options.arguments;
    // argv[0] is the program path itself.
    std::vector<char*> arguments = {path.data()};
    for (std::string& argument : argumentTexts) {
        arguments.push_back(argument.data());
    }
    // Ends the argument array and the environment array with a null pointer, as exec requires.
    arguments.push_back(nullptr);
    std::vector<std::string> entries = childEnvironment(options.environment);
    std::vector<char*> environment;
    for (std::string& entry : entries) {
        environment.push_back(entry.data());
    }
    environment.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawn does not search PATH, so a relative path is taken from the current directory.
    const int error = posix_spawn(&pid, path.data(), &setup.actions_, &setup.attributes_,
                                  arguments.data(), environment.data());
    if (error != 0) {
        throw std::system_error(error, std::generic_category(), "Cannot start " + program);
    }
    ChildProcess child;
    // Only the pid is kept; poll's waitpid collects the child's status.
    child.pid_ = pid;
    return child;
}

// A pid of -1 marks a moved-from object, which poll treats as having nothing to wait for.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), exitCode_(other.exitCode_) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    std::swap(pid_, other.pid_);
    std::swap(exitCode_, other.exitCode_);
    return *this;
}

// No waitpid happens here, so destroying a ChildProcess never blocks.
ChildProcess::~ChildProcess() = default;

std::optional<std::int64_t> ChildProcess::poll() {
    if (exitCode_ || pid_ < 0) {
        return exitCode_;
    }
    int status = 0;
    pid_t result = -1;
    do {
        // WNOHANG returns 0 at once while the child is still running. On EINTR the call is
        // retried, so a signal arriving during it does not count as a failure.
        result = waitpid(static_cast<pid_t>(pid_), &status, WNOHANG);
    } while (result < 0 && errno == EINTR);
    if (result < 0) {
        throw std::system_error(errno, std::generic_category(), "Cannot wait for the game");
    }
    if (result == 0) {
        return std::nullopt;
    }
    if (WIFEXITED(status)) {
        exitCode_ = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        // Negating the signal number keeps a signal death apart from a normal exit status, which
        // runs from 0 to 255; a child killed by signal 9 gives -9.
        exitCode_ = -static_cast<std::int64_t>(WTERMSIG(status));
    } else {
        // Any other status leaves the exit code unknown, so a later poll asks the system again.
        return std::nullopt;
    }
    return exitCode_;
}

bool standardStreamsAreTerminals() {
    // Both streams must be terminals; if either one is redirected to a file, the result is false.
    return isatty(STDOUT_FILENO) == 1 && isatty(STDERR_FILENO) == 1;
}

void ensureOwnerExecutable(const std::filesystem::path& file) {
    struct stat info {};
    // stat and chmod both follow symbolic links, so the mode that is read and changed belongs to
    // the link's target.
    if (stat(file.c_str(), &info) != 0) {
        throw std::filesystem::filesystem_error("Cannot read the mode of the game engine", file,
                                                std::error_code(errno, std::generic_category()));
    }
    if ((info.st_mode & S_IXUSR) == 0 &&
        chmod(file.c_str(), (info.st_mode & 07777) | S_IXUSR) != 0) {
        throw std::filesystem::filesystem_error("Cannot make the game engine executable", file,
                                                std::error_code(errno, std::generic_category()));
    }
}

#endif

} // namespace lks
