#pragma once
// Starting the game engine as a child process and polling it for its exit, plus the few
// process-wide facilities the launch needs (environment, executable bit, terminal test).
// The child is started directly, never through a shell, and inherits the environment.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace lks {

struct ChildOptions {
    // POSIX: standard output and error are the launcher's own when true, else the null
    // device; standard input is always the null device.
    bool inheritOutput = false;
    // POSIX: the child leads a new session, out of the terminal's job control.
    bool newSession = false;
    // Arguments after the program's own name; the game gets none. Passed as given: on Windows
    // quoted so that the child's runtime splits the command line back into the same list.
    std::vector<std::string> arguments;
    // Variables the child gets besides the launcher's own environment, replacing any of the
    // same name. They reach this child only: the launcher's environment stays as it is, so no
    // later child (a browser opened for a link) inherits them.
    std::vector<std::pair<std::string, std::string>> environment;
};

class ChildProcess {
public:
    // Starts `program` (a path, resolved against the current directory when relative) with
    // `options.arguments`. Throws std::system_error when it cannot be started.
    static ChildProcess start(const std::string& program, const ChildOptions& options);

    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    // Leaves a running child running; only the handle is released.
    ~ChildProcess();

    // The exit code once the child has ended, without waiting: the exit status, or for a
    // child ended by a signal the signal's number negated. On Windows the 32-bit exit code
    // read as a non-negative number.
    std::optional<std::int64_t> poll();

private:
    ChildProcess() = default;
#ifdef _WIN32
    void* process_ = nullptr;
#else
    long pid_ = -1;
#endif
    std::optional<std::int64_t> exitCode_;
};

// True when both standard output and standard error are terminals.
bool standardStreamsAreTerminals();

// Adds the owner-execute bit to the file's mode when it is missing, keeping every other bit.
// Throws std::filesystem::filesystem_error when the file is missing or the change is refused
// (POSIX; Windows has no execute bit).
void ensureOwnerExecutable(const std::filesystem::path& file);

} // namespace lks
