/*
 * Checks the crash-report helpers on failures captured as std::exception_ptr. failureTypeName
 * gives the bare type name, failureMessage gives the message, failureTrace gives the frames of the
 * throw site with the innermost last, and writeCrashReport writes all of these to crash.txt and to
 * standard error. Failures come from caught(), which keeps whatever a body throws. The noinline
 * pair in lks::crashtest gives the throw site and its caller frames of their own, so the last two
 * trace entries can be named. Tests that write a report first move into a temporary directory,
 * which WorkingDirectoryGuard undoes.
 */
#include "platform/crashreport.h"

#include <barrier>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "codec/json.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace lks {
namespace crashtest {

// Declared inside lks::crashtest, so the expected name "ReplyRejected" shows that the namespaces
// are dropped.
class ReplyRejected : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Thrown as Wrapped<std::vector<int>>, whose reported name must be just "Wrapped", with no
// template arguments.
template <typename T> class Wrapped : public std::logic_error {
public:
    Wrapped() : std::logic_error("wrapped") {}
};

// Kept out of line so that the throw site is a frame of its own.
[[gnu::noinline]] void rejectTheReply(const std::string& why) {
    throw ReplyRejected(why);
}

[[gnu::noinline]] void handleTheReply() {
    // The caller frame: the trace test expects it as the second-to-last entry, right before
    // rejectTheReply.
    rejectTheReply("the reply was rejected");
}

} // namespace crashtest

namespace {

using testing::readFile;
using testing::splitLines;
using testing::TemporaryDirectory;
using testing::WorkingDirectoryGuard;

// Catching with ... keeps any thrown type, an int included; a body that returns normally yields a
// null pointer.
std::exception_ptr caught(const std::function<void()>& body) {
    try {
        body();
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

TEST(CrashReport, TypeNameHasNoNamespaceOrTemplateArguments) {
    EXPECT_EQ(failureTypeName(caught(crashtest::handleTheReply)), "ReplyRejected");
    EXPECT_EQ(failureTypeName(caught([] { throw crashtest::Wrapped<std::vector<int>>(); })),
              "Wrapped");
    EXPECT_EQ(failureTypeName(caught([] { throw std::out_of_range("x"); })), "out_of_range");
    EXPECT_EQ(failureTypeName(caught([] { (void)parseJson("{"); })), "JsonError");
    // Asking a JSON array for a key is expected to throw an exception whose type reports as
    // type_error.
    EXPECT_EQ(failureTypeName(caught([] { (void)Json::parse("[1]").at("a"); })), "type_error");
    // An int is not a class, so its name is given plainly, and the next line expects an empty
    // message for it.
    EXPECT_EQ(failureTypeName(caught([] { throw 42; })), "int");
    EXPECT_EQ(failureMessage(caught([] { throw 42; })), "");
    EXPECT_EQ(failureMessage(caught(crashtest::handleTheReply)), "the reply was rejected");
}

TEST(CrashReport, TraceEndsInTheFrameWhereTheFailureArose) {
    const std::string trace = failureTrace(caught(crashtest::handleTheReply));
    const auto entries = splitLines(trace);
    // At least three entries: rejectTheReply, handleTheReply and the frame that called it.
    ASSERT_GE(entries.size(), 3u) << trace;
    // Innermost last, as the call went: handleTheReply called rejectTheReply, which threw.
    EXPECT_NE(entries.back().find("rejectTheReply"), std::string::npos) << trace;
    EXPECT_NE(entries.back().find("crashreport_test.cpp"), std::string::npos) << trace;
    EXPECT_NE(entries[entries.size() - 2].find("handleTheReply"), std::string::npos) << trace;
    EXPECT_NE(entries.back().find(", line "), std::string::npos) << trace;
    // Not where it was caught: the frames of catching and reporting are not in it.
    EXPECT_EQ(trace.find("failureTrace"), std::string::npos) << trace;
}

// The failure is thrown, rethrown and captured on a worker thread, but traced on the main thread
// after join, so the trace has to travel with the exception object and not with the thread.
TEST(CrashReport, RethrownFailureKeepsItsThrowSiteAcrossThreads) {
    std::exception_ptr failure;
    std::thread worker([&] {
        try {
            crashtest::handleTheReply();
        } catch (...) {
            try {
                // throw; rethrows the same exception object, so the trace must still end in
                // rejectTheReply and not here.
                throw; // a rethrow is the same failure
            } catch (...) {
                failure = std::current_exception();
            }
        }
    });
    worker.join();
    const auto entries = splitLines(failureTrace(failure));
    ASSERT_FALSE(entries.empty());
    EXPECT_NE(entries.back().find("rejectTheReply"), std::string::npos);
}

TEST(CrashReport, WritesTypeAndMessageThenTheTraceToCrashTxtAndStandardError) {
    TemporaryDirectory dir;
    WorkingDirectoryGuard keep;
    // crash.txt is written relative to the working directory, so the report lands in the temporary
    // directory.
    std::filesystem::current_path(dir.path());
    const auto failure = caught(crashtest::handleTheReply);

    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(writeCrashReport(failure));
    const std::string errors = ::testing::internal::GetCapturedStderr();

    const std::string report = readFile(dir.path() / "crash.txt");
    // The exact format is "Type: message", a newline, and then the same text failureTrace gives.
    EXPECT_EQ(report, "ReplyRejected: the reply was rejected\n" + failureTrace(failure));
    EXPECT_NE(errors.find(report), std::string::npos);
}

TEST(CrashReport, EmptyMessageLeavesTheFirstLineEndingInColonSpace) {
    TemporaryDirectory dir;
    WorkingDirectoryGuard keep;
    std::filesystem::current_path(dir.path());
    ::testing::internal::CaptureStderr();
    writeCrashReport(caught([] { throw std::runtime_error(""); }));
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(splitLines(readFile(dir.path() / "crash.txt")).front(), "runtime_error: ");
}

TEST(CrashReport, TwoWritersAtOnceLeaveOneWholeReport) {
    TemporaryDirectory dir;
    WorkingDirectoryGuard keep;
    std::filesystem::current_path(dir.path());
    // Messages of 20000 characters make each report large, so interleaved writes from the two
    // threads would show as a mixed file.
    const auto first = caught([] { throw std::runtime_error(std::string(20000, 'a')); });
    const auto second = caught([] { throw std::logic_error(std::string(20000, 'b')); });
    const std::string firstReport =
        "runtime_error: " + std::string(20000, 'a') + "\n" + failureTrace(first);
    const std::string secondReport =
        "logic_error: " + std::string(20000, 'b') + "\n" + failureTrace(second);
    // Two long-lived writers (each thread resolves symbols once), released together for
    // every round; the file is checked between rounds.
    constexpr int kRounds = 30;
    // There are three parties: the two writers and this thread. In each round, the first arrival
    // starts both writes at once and the second waits for both to end. The writers then block at
    // the next round's first arrival while this thread reads the file.
    std::barrier sync(3);
    auto writer = [&](const std::exception_ptr& failure) {
        for (int round = 0; round < kRounds; ++round) {
            sync.arrive_and_wait();
            writeCrashReport(failure);
            sync.arrive_and_wait();
        }
    };
    ::testing::internal::CaptureStderr();
    std::thread a(writer, first);
    std::thread b(writer, second);
    int whole = 0;
    for (int round = 0; round < kRounds; ++round) {
        sync.arrive_and_wait();
        sync.arrive_and_wait();
        const std::string report = readFile(dir.path() / "crash.txt");
        // A round counts only if the file is exactly one of the two full reports, never a mix or a
        // cut.
        whole += report == firstReport || report == secondReport ? 1 : 0;
    }
    a.join();
    b.join();
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(whole, kRounds);
}

} // namespace
} // namespace lks
