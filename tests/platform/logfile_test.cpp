// The log file a player can send: every line of standard output and standard error with its
// time stamp, standard output itself unchanged, the last runs kept and each file capped, no
// secret, and a state folder the launcher cannot write that changes nothing else. Each run is
// a child process whose standard streams are files, read from outside.

#include "platform/logfile.h"

#include <functional>
#include <iostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/console.h"
#include "platform/secrets.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace lks::testing {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;

struct ChildRun {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs `steps` in a child with its standard output and error going to files; as another
// user than root when `asNobody` (root may write anywhere).
ChildRun runChild(const fs::path& scratch, const std::function<void()>& steps,
                  bool asNobody = false) {
    const fs::path out = scratch / "stdout";
    const fs::path err = scratch / "stderr";
    std::cout.flush();
    std::cerr.flush();
    const pid_t child = ::fork();
    if (child == 0) {
        const int outFd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int errFd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (outFd < 0 || errFd < 0 || ::dup2(outFd, 1) < 0 || ::dup2(errFd, 2) < 0) {
            ::_exit(90);
        }
        if (asNobody && ::geteuid() == 0 && (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) {
            ::_exit(91);
        }
        steps();
        std::cout.flush();
        std::cerr.flush();
        std::fflush(nullptr);
        ::_exit(0);
    }
    ChildRun run;
    ::waitpid(child, &run.status, 0);
    run.out = readFile(out);
    run.err = readFile(err);
    return run;
}

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// The line as the log holds it: a UTC time stamp to the millisecond, a space, the line.
::testing::AssertionResult stamped(const std::string& logged, const std::string& line) {
    static const std::regex stamp(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z )");
    std::smatch match;
    if (!std::regex_search(logged, match, stamp, std::regex_constants::match_continuous)) {
        return ::testing::AssertionFailure() << "no time stamp: " << logged;
    }
    if (logged.substr(match.length()) != line) {
        return ::testing::AssertionFailure() << "'" << logged << "' is not '" << line << "'";
    }
    return ::testing::AssertionSuccess();
}

TEST(LogFile, HoldsEveryLineOfBothStreamsStampedWhileStandardOutputStaysAsItWas) {
    TemporaryDirectory scratch("lks-log-");
    const fs::path folder = scratch / "state dir #1 \xc3\xa9" / "larkspire";
    const ChildRun run = runChild(scratch.path(), [&] {
        const auto path = startLogFile(folder);
        if (!path || *path != folder / "launcher.log") {
            ::_exit(1);
        }
        writeLine("Obtaining available mirrors...");
        std::cerr << "Exception in thread "
                  << "Patcher-Worker-1" << std::endl;
        writeLine("File is up to date.");
        std::cerr << "two lines\nin one write\n";
        keepOutOfReports("c0ffee-cookie");
        writeLine("a slip that shows c0ffee-cookie");
    });
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "Obtaining available mirrors...\nFile is up to date.\n"
                       "a slip that shows c0ffee-cookie\n")
        << "standard output carries no time stamps and is not filtered";
    EXPECT_EQ(run.err, "Exception in thread Patcher-Worker-1\ntwo lines\nin one write\n");
    const std::vector<std::string> logged = linesOf(readFile(folder / "launcher.log"));
    const std::vector<std::string> expected = {"Obtaining available mirrors...",
                                               "Exception in thread Patcher-Worker-1",
                                               "File is up to date.",
                                               "two lines",
                                               "in one write",
                                               "a slip that shows [hidden]"};
    ASSERT_EQ(logged.size(), expected.size()) << readFile(folder / "launcher.log");
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_TRUE(stamped(logged[i], expected[i]));
    }
}

TEST(LogFile, EachStartBeginsAFreshFileAndKeepsTheLastRuns) {
    TemporaryDirectory scratch("lks-log-");
    const fs::path folder = scratch / "larkspire";
    for (int run = 1; run <= kKeptLogFiles + 2; ++run) {
        ASSERT_EQ(runChild(scratch.path(),
                           [&] {
                               startLogFile(folder);
                               writeLine("run " + std::to_string(run));
                           })
                      .status,
                  0);
    }
    // The newest run in launcher.log, the one before in launcher.1.log, and so on.
    for (int age = 0; age < kKeptLogFiles; ++age) {
        const fs::path file =
            folder / (age == 0 ? "launcher.log" : "launcher." + std::to_string(age) + ".log");
        const std::vector<std::string> lines = linesOf(readFile(file));
        ASSERT_EQ(lines.size(), 1u) << file;
        EXPECT_TRUE(stamped(lines[0], "run " + std::to_string(kKeptLogFiles + 2 - age)));
    }
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder)) {
        ++files;
    }
    EXPECT_EQ(files, static_cast<std::size_t>(kKeptLogFiles)) << "older runs are gone";
}

TEST(LogFile, ALongRunGoesOnInAFreshFileAndNoFileOutgrowsTheLimit) {
    TemporaryDirectory scratch("lks-log-", TemporaryDirectory::Where::Memory);
    const fs::path folder = scratch / "larkspire";
    // Twice what all kept files together may hold, in lines of about a kilobyte.
    const std::string filler(1000, 'x');
    const int count = static_cast<int>(2 * kKeptLogFiles * kLogFileLimit / filler.size());
    const ChildRun run = runChild(scratch.path(), [&] {
        startLogFile(folder);
        for (int i = 0; i < count; ++i) {
            std::cerr << i << ' ' << filler << '\n';
        }
        std::cerr << "the last line" << std::endl;
    });
    ASSERT_EQ(run.status, 0);
    std::uintmax_t total = 0;
    for (const auto& entry : fs::directory_iterator(folder)) {
        EXPECT_LE(entry.file_size(), kLogFileLimit) << entry.path();
        total += entry.file_size();
    }
    EXPECT_LE(total, kKeptLogFiles * kLogFileLimit);
    EXPECT_GT(total, (kKeptLogFiles - 1) * kLogFileLimit) << "the kept files are used";
    const std::vector<std::string> last = linesOf(readFile(folder / "launcher.log"));
    ASSERT_FALSE(last.empty());
    EXPECT_TRUE(stamped(last.back(), "the last line"));
}

// The player cannot write where the log would go. The launcher goes on without a log file:
// one line on standard error says so, standard output is as always, and nothing already
// there is lost. As another user than root, who could write anywhere.
TEST(LogFile, AStateFolderTheLauncherCannotWriteChangesNothingElse) {
    TemporaryDirectory scratch("lks-log-");
    fs::permissions(scratch.path(), fs::perms::all);
    const fs::path locked = scratch / "locked";
    fs::create_directories(locked / "larkspire");
    writeFile(locked / "larkspire" / "launcher.log", "an earlier run\n");
    fs::permissions(locked / "larkspire", fs::perms::owner_read | fs::perms::owner_exec |
                                              fs::perms::group_read | fs::perms::group_exec |
                                              fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(locked / "larkspire" / "launcher.log",
                    fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    const fs::path lockedParent = scratch / "no-entry";
    fs::create_directories(lockedParent);
    fs::permissions(lockedParent, fs::perms::none);
    writeFile(scratch / "a-file", "not a folder");
    // The child writes its streams beside the folders.
    const fs::path streams = scratch / "streams";
    fs::create_directories(streams);
    fs::permissions(streams, fs::perms::all);
    const fs::path writable = scratch / "writable";
    fs::create_directories(writable);
    ::chown(writable.c_str(), kNobody, kNobody);

    struct Row {
        const char* what;
        fs::path folder;
        bool logged;
    };
    for (const Row& row :
         {Row{"a read-only folder holding an earlier log", locked / "larkspire", false},
          Row{"a folder it may not enter", lockedParent / "larkspire", false},
          Row{"a file in the folder's place", scratch / "a-file" / "larkspire", false},
          Row{"a folder of its own (the check itself)", writable / "larkspire", true}}) {
        SCOPED_TRACE(row.what);
        const ChildRun run = runChild(
            streams,
            [&] {
                const auto path = startLogFile(row.folder);
                writeLine("Obtaining available mirrors...");
                std::cerr << "a line on standard error" << std::endl;
                ::_exit(path.has_value() == row.logged ? 0 : 1);
            },
            true);
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out, "Obtaining available mirrors...\n");
        if (row.logged) {
            EXPECT_EQ(run.err, "a line on standard error\n");
            EXPECT_EQ(linesOf(readFile(row.folder / "launcher.log")).size(), 2u);
        } else {
            const std::vector<std::string> errors = linesOf(run.err);
            ASSERT_EQ(errors.size(), 2u) << run.err;
            EXPECT_TRUE(errors[0].starts_with(
                "No log file: " + (row.folder / "launcher.log").string() + ": "))
                << errors[0];
            EXPECT_EQ(errors[1], "a line on standard error");
        }
    }
    EXPECT_EQ(readFile(locked / "larkspire" / "launcher.log"), "an earlier run\n");
}

} // namespace
} // namespace lks::testing
