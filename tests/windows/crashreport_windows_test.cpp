// The crash report on Windows: the throw hook sees throws through the MinGW link's wrap of
// __cxa_throw, and the trace names our frames.
#include <exception>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "platform/crashreport.h"
#include "platform/thread.h"
#include "windows/windows_support.h"

namespace lks {
namespace {

using namespace windows_testing;

[[gnu::noinline]] void failDeepInside(const std::string& why) {
    throw std::runtime_error(why);
}

[[gnu::noinline]] void loadTheAccounts() {
    failDeepInside(u8str(u8"the store is broken: Grüße"));
    asm volatile(""); // not a tail call: this frame stays on the stack
}

TEST(CrashReportOnWindows, AFailureEscapingAThreadIsReportedWithTheFramesItCameThrough) {
    TemporaryDirectory dir;
    CurrentDirectory inside(dir.path());
    // As the launcher thread's crash guard reports it: threads without a handler of their own
    // only say so on standard error.
    std::thread thread = startThread(
        "Launcher-Thread", [] { loadTheAccounts(); },
        [](const std::exception_ptr& failure) { writeCrashReport(failure); });
    thread.join();

    const std::vector<std::string> report = lines(readWholeFile(dir / "crash.txt"));
    ASSERT_GE(report.size(), 2u);
    EXPECT_EQ(report[0], u8str(u8"runtime_error: the store is broken: Grüße"));
    std::string trace;
    for (std::size_t i = 1; i < report.size(); ++i) {
        trace += report[i] + "\n";
    }
    RecordProperty("trace", trace);
    // The frame in which the failure arose comes last, the one that called it before.
    const auto inner = trace.find("failDeepInside");
    const auto outer = trace.find("loadTheAccounts");
    ASSERT_NE(inner, std::string::npos) << trace;
    ASSERT_NE(outer, std::string::npos) << trace;
    EXPECT_LT(outer, inner) << trace;
    EXPECT_NE(trace.find("crashreport_windows_test.cpp"), std::string::npos) << trace;
    // The last entry is the throw site itself, not the hook that recorded it.
    EXPECT_NE(report.back().find("failDeepInside"), std::string::npos) << trace;
}

TEST(CrashReportOnWindows, AFailureWithoutMessageEndsTheFirstLineInColonSpace) {
    TemporaryDirectory dir;
    CurrentDirectory inside(dir.path());
    try {
        throw std::logic_error("");
    } catch (...) {
        EXPECT_TRUE(writeCrashReport(std::current_exception()));
    }
    EXPECT_EQ(lines(readWholeFile(dir / "crash.txt")).at(0), "logic_error: ");
}

} // namespace
} // namespace lks
