/*
 * Checks how ChildProcess starts a program and reports its end, and how ensureOwnerExecutable sets
 * a file's mode. Each case writes a small shell script named LKSEngine into a temporary directory,
 * starts it, and polls it with waitForExit. Scripts that inspect their surroundings (descriptors
 * through /proc, session id, arguments, environment) write what they see to a report file, which
 * is read back once the exit code arrives. The code is the exit status, or the negated signal
 * number when a signal ended the child.
 */
#include "platform/process.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/files.h"
#include "support/temp_dir.h"

namespace lks {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::splitLines;
using testing::TemporaryDirectory;
using testing::writeScript;

// Mode 0755: the owner may read, write and run the script, and everyone else may read and run it.
constexpr fs::perms kExecutable = fs::perms::owner_all | fs::perms::group_read |
                                  fs::perms::group_exec | fs::perms::others_read |
                                  fs::perms::others_exec;

// Polls every 5 ms; after 60 s it records a failure and returns -1000, a value none of the cases
// expect.
std::int64_t waitForExit(ChildProcess& child) {
    // A hang guard only; nothing here depends on how fast the child ends.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < giveUp) {
        if (const auto code = child.poll()) {
            return *code;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ADD_FAILURE() << "the child did not end";
    return -1000;
}

struct ExitCase {
    const char* body;
    std::int64_t expected;
};

class ChildExitCode : public ::testing::TestWithParam<ExitCase> {};

TEST_P(ChildExitCode, IsTheExitStatusOrTheNegatedSignal) {
    TemporaryDirectory dir;
    const auto engine = writeScript(dir.path(), "LKSEngine", GetParam().body, kExecutable);
    ChildProcess child = ChildProcess::start(engine.string(), {});
    EXPECT_EQ(waitForExit(child), GetParam().expected);
    // Once known, the code stays.
    EXPECT_EQ(child.poll(), GetParam().expected);
}

// kill -KILL $$ and kill -TERM $$ make the shell signal itself, so the expected codes are -9 and
// -15; exit 255 shows that the highest status is not taken for a signal.
INSTANTIATE_TEST_SUITE_P(Engines, ChildExitCode,
                         ::testing::Values(ExitCase{"exit 0", 0}, ExitCase{"exit 19", 19},
                                           ExitCase{"exit 1", 1}, ExitCase{"exit 255", 255},
                                           ExitCase{"kill -KILL $$", -9},
                                           ExitCase{"kill -TERM $$", -15}));

TEST(ChildProcess, PollDoesNotWaitForARunningChild) {
    TemporaryDirectory dir;
    const auto release = dir.path() / "release";
    // The script loops until the release file exists and then exits with 3, so both polls made
    // before the file is written see a running child.
    const auto engine = writeScript(
        dir.path(), "LKSEngine",
        "while [ ! -e '" + release.string() + "' ]; do sleep 0.01; done\nexit 3", kExecutable);
    ChildProcess child = ChildProcess::start(engine.string(), {});
    EXPECT_EQ(child.poll(), std::nullopt);
    EXPECT_EQ(child.poll(), std::nullopt);
    { std::ofstream(release.string()) << "go"; }
    EXPECT_EQ(waitForExit(child), 3);
}

// Where each of the child's standard descriptors leads, its session and process ids.
std::string probeBody(const fs::path& report) {
    // The script writes five lines: the targets of its descriptors 0, 1 and 2, its process id, and
    // field 6 of /proc/$$/stat, which is the session id.
    return "in=$(readlink /proc/$$/fd/0); out=$(readlink /proc/$$/fd/1); "
           "err=$(readlink /proc/$$/fd/2); sid=$(cut -d' ' -f6 /proc/$$/stat)\n"
           "printf '%s\\n' \"$in\" \"$out\" \"$err\" \"$$\" \"$sid\" > '" +
           report.string() + "'";
}

std::string ourDescriptor(int fd) {
    return fs::read_symlink("/proc/self/fd/" + std::to_string(fd)).string();
}

TEST(ChildProcess, WithoutATerminalTheGameGetsTheNullDeviceAndNoSession) {
    TemporaryDirectory dir;
    const auto report = dir.path() / "report";
    const auto engine = writeScript(dir.path(), "LKSEngine", probeBody(report), kExecutable);
    ChildProcess child = ChildProcess::start(engine.string(), {});
    ASSERT_EQ(waitForExit(child), 0);
    const auto seen = splitLines(readFile(report));
    ASSERT_EQ(seen.size(), 5u);
    EXPECT_EQ(seen[0], "/dev/null");
    EXPECT_EQ(seen[1], "/dev/null");
    EXPECT_EQ(seen[2], "/dev/null");
    // A process leads its session when the session id equals its process id, so different values
    // mean no new session was made.
    EXPECT_NE(seen[4], seen[3]) << "not a session leader";
}

TEST(ChildProcess, FromATerminalTheGameSharesOurOutputAndLeadsItsOwnSession) {
    TemporaryDirectory dir;
    const auto report = dir.path() / "report";
    const auto engine = writeScript(dir.path(), "LKSEngine", probeBody(report), kExecutable);
    ChildProcess child =
        ChildProcess::start(engine.string(), {.inheritOutput = true, .newSession = true});
    ASSERT_EQ(waitForExit(child), 0);
    const auto seen = splitLines(readFile(report));
    ASSERT_EQ(seen.size(), 5u);
    // Standard input stays on the null device even when output is inherited.
    EXPECT_EQ(seen[0], "/dev/null");
    EXPECT_EQ(seen[1], ourDescriptor(1));
    EXPECT_EQ(seen[2], ourDescriptor(2));
    EXPECT_EQ(seen[4], seen[3]) << "the game leads a new session";
}

TEST(ChildProcess, InheritedDescriptorsStayOpen) {
    TemporaryDirectory dir;
    int pipeEnds[2];
    ASSERT_EQ(pipe(pipeEnds), 0); // no close-on-exec: an inherited descriptor
    const auto engine = writeScript(dir.path(), "LKSEngine",
                                    "echo through >&" + std::to_string(pipeEnds[1]), kExecutable);
    ChildProcess child = ChildProcess::start(engine.string(), {});
    EXPECT_EQ(waitForExit(child), 0);
    // The child has ended, so closing our write end leaves no writer, and read returns end of file
    // instead of blocking if nothing came through.
    close(pipeEnds[1]);
    char buffer[16] = {};
    const auto got = read(pipeEnds[0], buffer, sizeof buffer - 1);
    close(pipeEnds[0]);
    // got may be -1 or 0; both give an empty string, which then fails the comparison.
    EXPECT_EQ(std::string(buffer, got > 0 ? static_cast<std::size_t>(got) : 0), "through\n");
}

TEST(ChildProcess, ArgumentsArriveAsGivenWithNoShellBetween) {
    TemporaryDirectory dir;
    const auto report = dir.path() / "report";
    const auto engine = writeScript(
        dir.path(), "LKSEngine",
        "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + report.string() + "'", kExecutable);
    ChildOptions options;
    // Each argument holds something a shell would change: a space, quotes, a variable, backslashes
    // or a glob. The script prints one per line, so a match shows they arrived unsplit and
    // unexpanded.
    options.arguments = {"with space", "say \"hi\"", "$HOME", "back\\slash\\", "*"};
    ChildProcess child = ChildProcess::start(engine.string(), options);
    ASSERT_EQ(waitForExit(child), 0);
    EXPECT_EQ(splitLines(readFile(report)), options.arguments);
}

TEST(ChildProcess, NoShellInterpretsTheProgramName) {
    TemporaryDirectory dir;
    const auto marker = dir.path() / "marker";
    // A name that a shell would run as two commands is only a (missing) file name here.
    const std::string hostile = (dir.path() / "LKSEngine; touch ").string() + marker.string();
    // No file has this name, so start throws; the marker still missing afterwards shows that no
    // shell ran the part after the semicolon.
    EXPECT_THROW(ChildProcess::start(hostile, {}), std::system_error);
    EXPECT_FALSE(fs::exists(marker));
}

TEST(ChildProcess, MissingOrNonExecutableEngineFailsToStart) {
    TemporaryDirectory dir;
    // First there is no file at all, then a file with read and write bits but no execute bit; both
    // must throw std::system_error.
    EXPECT_THROW(ChildProcess::start((dir.path() / "LKSEngine").string(), {}), std::system_error);
    const auto engine = writeScript(dir.path(), "LKSEngine", "exit 0",
                                    fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_THROW(ChildProcess::start(engine.string(), {}), std::system_error);
}

struct ModeCase {
    mode_t before;
    mode_t after;
};

class OwnerExecuteBit : public ::testing::TestWithParam<ModeCase> {};

TEST_P(OwnerExecuteBit, IsAddedAndEveryOtherBitKept) {
    TemporaryDirectory dir;
    const auto engine = writeScript(dir.path(), "LKSEngine", "exit 0", fs::perms::owner_all);
    ASSERT_EQ(chmod(engine.c_str(), GetParam().before), 0);
    ensureOwnerExecutable(engine);
    struct stat info {};
    ASSERT_EQ(stat(engine.c_str(), &info), 0);
    // Masking with 07777 keeps the setuid, setgid and sticky bits along with the permissions, so
    // the 02604 case shows that setgid survives.
    EXPECT_EQ(info.st_mode & 07777, GetParam().after);
}

// Only the owner's execute bit changes: 0644 becomes 0744 and 0620 becomes 0720, while modes that
// already have it, such as 0755 and 0710, stay as they are.
INSTANTIATE_TEST_SUITE_P(Modes, OwnerExecuteBit,
                         ::testing::Values(ModeCase{0644, 0744}, ModeCase{0620, 0720},
                                           ModeCase{0600, 0700}, ModeCase{0755, 0755},
                                           ModeCase{0710, 0710}, ModeCase{02604, 02704}));

TEST(OwnerExecuteBit, MissingEngineFails) {
    TemporaryDirectory dir;
    EXPECT_THROW(ensureOwnerExecutable(dir.path() / "LKSEngine"), fs::filesystem_error);
}

TEST(Environment, VariablesGivenToOneChildReachThatChildOnly) {
    TemporaryDirectory dir;
    const auto report = dir.path() / "report";
    ::setenv("LKS_TEST_INHERITED", "inherited", 1);
    ::setenv("LKS_TEST_VARIABLE", "the launcher's own", 1);
    // The script appends with >>, so the second child's line follows the first's in the same
    // report; ${LKS_TEST_NEW-unset} prints "unset" when the variable is not set at all.
    const auto engine =
        writeScript(dir.path(), "LKSEngine",
                    "printf '%s|%s|%s' \"$LKS_TEST_VARIABLE\" \"$LKS_TEST_INHERITED\" "
                    "\"${LKS_TEST_NEW-unset}\" >> '" +
                        report.string() + "'",
                    kExecutable);
    ChildOptions options;
    // One entry overrides a variable the launcher already has and one adds a new one; the spaces,
    // & and $ in the value must reach the child literally.
    options.environment = {{"LKS_TEST_VARIABLE", "a value with spaces & $signs"},
                           {"LKS_TEST_NEW", "new"}};
    ChildProcess child = ChildProcess::start(engine.string(), options);
    ASSERT_EQ(waitForExit(child), 0);
    EXPECT_EQ(readFile(report), "a value with spaces & $signs|inherited|new");

    // The launcher's own environment is untouched, and so is the next child's.
    EXPECT_STREQ(std::getenv("LKS_TEST_VARIABLE"), "the launcher's own");
    EXPECT_EQ(std::getenv("LKS_TEST_NEW"), nullptr);
    // Started with no environment entries, this child sees only what the launcher itself has.
    ChildProcess next = ChildProcess::start(engine.string(), {});
    ASSERT_EQ(waitForExit(next), 0);
    EXPECT_EQ(readFile(report), "a value with spaces & $signs|inherited|new"
                                "the launcher's own|inherited|unset");
    ::unsetenv("LKS_TEST_INHERITED");
    ::unsetenv("LKS_TEST_VARIABLE");
}

} // namespace
} // namespace lks
