// A process updating a large file is killed at random moments: the file must always hold
// either the old or the new bytes, and the next run removes what the killed one left.

#include <chrono>
#include <random>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include "codec/digest.h"
#include "patcher/Patcher.h"
#include "patcher/freshdownload.h"
#include "patcher_fixture.h"
#include "platform/atomicfile.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"

// Declared so that startChild can hand the test's own environment to each child it spawns.
extern char** environ;

namespace lks {
namespace {

using Clock = std::chrono::steady_clock;

// Spawns the child with argv built from arguments. argv[0] is used as the program path as given,
// with no PATH search. When quiet is set, the child's standard output goes to /dev/null and its
// standard error is left alone. A failed spawn is recorded as a non-fatal expectation and the
// returned pid stays 0.
pid_t startChild(const std::vector<std::string>& arguments, bool quiet) {
    std::vector<char*> argv;
    for (const std::string& argument : arguments) {
        // posix_spawn takes non-const char pointers. They point into arguments, which outlives the
        // spawn call.
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    // exec-style argument vectors must end with a null pointer.
    argv.push_back(nullptr);
    pid_t pid = 0;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (quiet) {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    }
    EXPECT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Counts the entries directly in directory, not in its subfolders, whose names
// isAtomicFileTemporaryName accepts as temporary.
int countLeftovers(const std::filesystem::path& directory) {
    int count = 0;
    for (const auto& item : std::filesystem::directory_iterator(directory)) {
        count += isAtomicFileTemporaryName(item.path().filename().string()) ? 1 : 0;
    }
    return count;
}

TEST(KillSafety, AKilledUpdateLeavesTheOldOrTheNewFile) {
    testing::MirrorFixture mirrors(1);
    const std::string name = "big.pak";
    // 3 << 19 is 1,572,864 bytes of old contents.
    std::string oldContents = testing::sampleBytes(3 << 19, 11);
    std::string newContents = oldContents;
    // New keeps the same length and differs in 300-byte runs starting at 1000, 201000, and so on
    // up to 1,401,000. That is 8 runs, since 1,601,000 lies past the end, so the patch stays small
    // next to the full copy.
    for (std::size_t at = 1000; at < newContents.size(); at += 200'000) {
        newContents.replace(at, 300, std::string(300, 'N'));
    }
    const auto published = mirrors.publish(name, newContents);
    const Json patch = mirrors.publishPatch("big.patch", oldContents, newContents);
    const auto patchesFile = mirrors.mirrorRoot(0) / "patches.json";
    // The patch list is keyed by the SHA-1 of the old contents, so only a local file holding
    // exactly those bytes finds its patch.
    testing::writeFile(patchesFile, Json{{sha1Hex(oldContents), patch}}.dump());
    const auto local = mirrors.game() / name;

    // Builds the child's command line. When withPatch is true the path of the patch list is
    // appended, so that run can take the patch route.
    const auto arguments = [&](bool withPatch) {
        std::vector<std::string> args = {LKS_KILL_CHILD,
                                         testing::TestPki::instance().caFile(),
                                         mirrors.game().string(),
                                         name,
                                         published.hash,
                                         published.compHash,
                                         mirrors.mirror(0).baseUrl()};
        if (withPatch) {
            args.push_back(patchesFile.string());
        }
        return args;
    };

    // One undisturbed run tells how long an update takes here.
    testing::writeFile(local, oldContents);
    // Times a full undisturbed download so the random kill moments can be scaled to this machine.
    const auto start = Clock::now();
    const pid_t timed = startChild(arguments(false), false);
    int status = 0;
    waitpid(timed, &status, 0);
    // Asserted rather than expected: without a good baseline the timing and every later round
    // would be meaningless.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_EQ(sha1Hex(testing::readFile(local)), published.hash);
    const auto fullRun =
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);

    std::mt19937 random(20261216);
    // Kill delays are drawn uniformly from zero to 110% of the full run. For a 400,000 µs run that
    // is up to 440,000 µs, so some kills come after the child has already finished.
    std::uniform_int_distribution<long> moment(0, fullRun.count() * 11 / 10);
    int sawOld = 0;
    int sawNew = 0;
    for (int round = 0; round < 12; ++round) {
        testing::writeFile(local, oldContents);
        // The first kill comes while the mirror holds the copy back, so one kill at least
        // falls inside the update whatever the machine's pace; the others fall anywhere.
        if (round == 0) {
            mirrors.mirror(0).setFault(name + ".bz2", testing::FileFault::Stall);
        }
        // Odd rounds pass the patch list and even rounds do not, so both the patch route and the
        // full download are killed. Round 0 is even, so it takes the download stalled above.
        const pid_t child = startChild(arguments(round % 2 == 1), true);
        if (round == 0) {
            // Waits up to 3000 × 10 ms = 30 s for the first request for the compressed copy. It
            // then lifts the stall, so the kill below follows a download that has already begun.
            for (int i = 0;
                 i < 3000 && mirrors.server().requestCount("/mirror0/" + name + ".bz2") == 0; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            mirrors.mirror(0).clearFaults();
        } else {
            std::this_thread::sleep_for(std::chrono::microseconds(moment(random)));
        }
        // SIGKILL cannot be caught, so no cleanup in the child runs. Whatever is on disk now is
        // exactly what the killed update left.
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        const std::string contents = testing::readFile(local);
        // Anything other than the exact old or new bytes, such as a half-written file, fails the
        // round.
        ASSERT_TRUE(contents == oldContents || contents == newContents) << "round " << round;
        (contents == oldContents ? sawOld : sawNew)++;
    }
    // Round 0 is killed while its copy is held back, which should leave the old file. No minimum
    // is set for sawNew, because on a slow machine no kill may land after an update completes.
    EXPECT_GT(sawOld, 0);

    // Plants a file with a temporary name next to whatever the killed rounds left, so there is
    // certainly something for the next run to remove.
    testing::writeFile(mirrors.game() / ".big.pak.lkstmp-00000000abcd", "killed mid-write");
    ASSERT_GT(countLeftovers(mirrors.game()), 0);
    // The in-process run uses these mirrors and a one-file manifest. The manifest is set back to
    // nullopt right after, so it does not stay set.
    setMirrorsForTesting(mirrors.mirrorUrls());
    setManifestForTesting(Json{
        {name,
         Json{{"hash", published.hash}, {"dl", name + ".bz2"}, {"compHash", published.compHash}}}});
    Patch(nullptr, nullptr);
    setManifestForTesting(std::nullopt);
    EXPECT_EQ(countLeftovers(mirrors.game()), 0);
    EXPECT_EQ(sha1Hex(testing::readFile(local)), published.hash);
}

// A power cut cannot be staged here; what makes it harmless can be watched: the new
// contents reach the disk (fsync) before the rename puts them in place, and the directory
// entry is flushed after it.
TEST(KillSafety, NewContentsAreOnDiskBeforeTheyReplaceTheFile) {
    // The check depends on tracing system calls, so without strace the test is skipped rather than
    // failed.
    if (testing::runCommand("command -v strace >/dev/null") != 0) {
        GTEST_SKIP() << "strace is not installed";
    }
    testing::MirrorFixture mirrors(1);
    const std::string name = "engine.bin";
    const std::string contents = testing::sampleBytes(200'000, 3);
    const auto published = mirrors.publish(name, contents);
    testing::writeFile(mirrors.game() / name, "old");
    const testing::TemporaryDirectory traceDir;
    const auto trace = traceDir / "trace.txt";
    // strace -f follows the child's threads and processes. -e keeps only opens, syncs and renames,
    // and -o writes them to the trace file. Paths are single-quoted because they may hold spaces.
    const std::string command =
        "strace -f -qq -e trace=openat,fsync,fdatasync,rename,renameat,renameat2 -o '" +
        trace.string() + "' '" + LKS_KILL_CHILD + "' '" + testing::TestPki::instance().caFile() +
        "' '" + mirrors.game().string() + "' " + name + " " + published.hash + " " +
        published.compHash + " '" + mirrors.mirror(0).baseUrl() + "' > /dev/null";
    ASSERT_EQ(testing::runCommand(command), 0);
    ASSERT_EQ(sha1Hex(testing::readFile(mirrors.game() / name)), published.hash);

    // The temporary file's descriptor, its fsync, the rename, then a directory's fsync.
    const std::string text = testing::readFile(trace);
    std::vector<std::string> calls;
    std::string temporaryFd;
    std::string directoryFd;
    bool renamed = false;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        // Takes the call's return value, the text after the last '=' and its following space. For
        // example, `openat(..., ".x.lkstmp-...", ...) = 5` gives "5".
        const auto result = line.substr(line.rfind('=') + 2);
        const bool opens = line.find("openat(") != std::string::npos;
        // The latest open of a temporary file sets the descriptor that the fsync check below looks
        // for.
        if (opens && line.find(".lkstmp-") != std::string::npos) {
            temporaryFd = result;
        } else if (!renamed && !temporaryFd.empty() &&
                   line.find("fsync(" + temporaryFd + ")") != std::string::npos) {
            calls.push_back("fsync temporary");
        } else if (line.find("rename") != std::string::npos &&
                   line.find(".lkstmp-") != std::string::npos) {
            calls.push_back("rename");
            renamed = true;
        } else if (renamed && opens && line.find("O_DIRECTORY") != std::string::npos &&
                   line.find(mirrors.game().string() + "\"") != std::string::npos) {
            directoryFd = result;
        } else if (!directoryFd.empty() &&
                   line.find("fsync(" + directoryFd + ")") != std::string::npos) {
            calls.push_back("fsync directory");
        }
    }
    // The list must match exactly: a missing step, a second fsync or a different order fails. The
    // whole trace is printed to help diagnose a failure.
    EXPECT_EQ(calls, (std::vector<std::string>{"fsync temporary", "rename", "fsync directory"}))
        << text;
}

TEST(KillSafety, AKilledDownloadResumesFromWhatItKeptAndEndsCorrect) {
    testing::MirrorFixture mirrors(1);
    const std::string name = "huge pack.pak";
    // Bytes that do not compress: the copy is as large as the file, large enough to be kept.
    const std::string contents = testing::incompressibleBytes(std::size_t{10} << 20, 12345);
    const auto published = mirrors.publish(name, contents);
    const std::uintmax_t copySize =
        std::filesystem::file_size(mirrors.mirrorRoot(0) / (name + ".bz2"));
    // At 8,000,000 bytes per second the copy takes about 1.3 s to arrive, which gives room to kill
    // the child partway through.
    mirrors.mirror(0).setRate(8'000'000);
    const auto local = mirrors.game() / name;
    const std::vector<std::string> arguments = {LKS_KILL_CHILD,
                                                testing::TestPki::instance().caFile(),
                                                mirrors.game().string(),
                                                name,
                                                published.hash,
                                                published.compHash,
                                                mirrors.mirror(0).baseUrl()};
    // Size of the partial copy kept for this file and compressed hash, or 0 when it does not exist
    // (file_size sets the error code).
    const auto keptBytes = [&]() -> std::uintmax_t {
        std::error_code missing;
        const auto size = std::filesystem::file_size(
            partialCopyPath(local.string(), published.compHash), missing);
        return missing ? 0 : size;
    };

    std::mt19937 random(1216);
    // Kills once the kept copy has grown to a random size, so they fall inside the download
    // whatever the machine's pace (the last 2 MiB take a quarter of a second at this rate).
    std::uniform_int_distribution<std::uintmax_t> killAt(std::uintmax_t{1} << 20,
                                                         copySize - (std::uintmax_t{2} << 20));
    int resumedRounds = 0;
    for (int round = 0; round < 5; ++round) {
        std::filesystem::remove(local);
        mirrors.server().clearRequests();
        const std::uintmax_t target = killAt(random);
        const pid_t child = startChild(arguments, true);
        // Polls every 2 ms, for up to 60 s, until the kept copy reaches the target size.
        for (int i = 0; i < 30000 && keptBytes() < target; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        kill(child, SIGKILL);
        int status = 0;
        waitpid(child, &status, 0);
        // Read only after waitpid, so the size cannot grow any further and is exactly where a
        // resume must start.
        const std::uintmax_t kept = keptBytes();

        // The second run is left to finish. It must end correct whatever the killed run left
        // behind.
        const pid_t again = startChild(arguments, true);
        waitpid(again, &status, 0);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "round " << round;
        ASSERT_EQ(sha1Hex(testing::readFile(local)), published.hash) << "round " << round;
        EXPECT_EQ(keptBytes(), 0u) << "the kept copy goes once the file is in place";
        const auto requests = mirrors.server().requests();
        ASSERT_FALSE(requests.empty());
        // Only a partial copy counts as a resume. For example, kept = 3,145,728 means the last
        // request must ask for "bytes=3145728-".
        if (kept > 0 && kept < copySize) {
            ++resumedRounds;
            EXPECT_EQ(requests.back().header("Range"), "bytes=" + std::to_string(kept) + "-")
                << "round " << round;
        }
    }
    EXPECT_GT(resumedRounds, 0) << "no kill fell inside a download";
}

} // namespace
} // namespace lks
