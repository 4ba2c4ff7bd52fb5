// The launcher thread's crash guard: a failure that escapes the state machine is written as a
// crash report and turned into the fatal error message.
#include <filesystem>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "config/localizer.h"
#include "launcher/runlauncher.h"
#include "platform/crashreport.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace lks {
namespace crashguardtest {

class ReplyRejected : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Kept out of line so that the throw site is a frame of its own in the report.
[[gnu::noinline]] void rejectTheReply() {
    throw ReplyRejected("the reply was rejected");
}

} // namespace crashguardtest

namespace {

using testing::readFile;
using testing::splitLines;
using testing::TemporaryDirectory;
using testing::WorkingDirectoryGuard;

TEST(CrashGuard, PostsTheFatalErrorAfterWritingTheReport) {
    TemporaryDirectory dir;
    WorkingDirectoryGuard keep;
    std::filesystem::current_path(dir.path());
    MessageChannel launcherToGui;
    ::testing::internal::CaptureStderr();
    runWithCrashGuard(launcherToGui, crashguardtest::rejectTheReply);
    const std::string errors = ::testing::internal::GetCapturedStderr();

    ASSERT_EQ(launcherToGui.size(), 1u);
    EXPECT_EQ(*launcherToGui.tryTake(),
              fatalErrorMessage("Encountered a fatal error. Details saved to crash.txt"));
    const std::string report = readFile(dir.path() / "crash.txt");
    EXPECT_EQ(splitLines(report).front(), "ReplyRejected: the reply was rejected");
    EXPECT_NE(errors.find("ReplyRejected: the reply was rejected"), std::string::npos);
}

TEST(CrashGuard, StillPostsTheFatalErrorWhenCrashTxtCannotBeWritten) {
    TemporaryDirectory dir;
    WorkingDirectoryGuard keep;
    std::filesystem::current_path(dir.path());
    // A directory in its place cannot be opened as a file, whoever runs the test.
    std::filesystem::create_directory(dir.path() / "crash.txt");
    MessageChannel launcherToGui;
    ::testing::internal::CaptureStderr();
    runWithCrashGuard(launcherToGui, crashguardtest::rejectTheReply);
    const std::string errors = ::testing::internal::GetCapturedStderr();

    ASSERT_EQ(launcherToGui.size(), 1u);
    EXPECT_EQ(*launcherToGui.tryTake(), fatalErrorMessage(std::string(text::ERR_UnknownTraceback)));
    EXPECT_NE(errors.find("ReplyRejected: the reply was rejected"), std::string::npos);
    EXPECT_NE(errors.find("rejectTheReply"), std::string::npos);
}

TEST(CrashGuard, ABodyThatEndsNormallyPostsNothing) {
    MessageChannel launcherToGui;
    runWithCrashGuard(launcherToGui, [] {});
    EXPECT_TRUE(launcherToGui.empty());
}

} // namespace
} // namespace lks
