// Threads started through the one helper: named where the system shows it, and a failure that
// escapes one is reported, never lost and never the end of the process.
#include "platform/thread.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include "platform/crashreport.h"

namespace lks {
namespace {

std::string currentThreadName() {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

// Runs the test in a directory of its own, where a crash report may be written.
class ThreadTest : public ::testing::Test {
protected:
    void SetUp() override {
        previous_ = std::filesystem::current_path();
        directory_ = std::filesystem::temp_directory_path() /
                     ("lks-thread-test-" + std::to_string(::getpid()));
        std::filesystem::create_directories(directory_);
        std::filesystem::current_path(directory_);
    }
    void TearDown() override {
        std::filesystem::current_path(previous_);
        std::filesystem::remove_all(directory_);
    }
    static std::string crashReport() {
        std::ifstream file("crash.txt");
        std::ostringstream text;
        text << file.rdbuf();
        return text.str();
    }

private:
    std::filesystem::path previous_;
    std::filesystem::path directory_;
};

// Only the launcher thread's crash guard and the window's failure handler write crash.txt:
// a failure on any other thread ends that thread alone, with its line on standard error.
TEST_F(ThreadTest, AFailureEscapingTheBodyGoesToTheHandlerOrOnlyToStandardError) {
    struct Case {
        const char* label;
        std::function<void()> body;
        bool withHandler;
        std::string expectedLine; // on standard error
        std::string expectedMessage;
    };
    const std::vector<Case> cases = {
        {"handler", [] { throw std::runtime_error("disk full"); }, true,
         "Exception in thread Patcher-Worker-12: disk full\n", "disk full"},
        {"no handler", [] { throw std::logic_error("bad state"); }, false,
         "Exception in thread Patcher-Worker-12: bad state\n", "bad state"},
        {"not a std::exception", [] { throw 42; }, true, "Exception in thread Patcher-Worker-12\n",
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::filesystem::remove("crash.txt");
        std::string seenName;
        std::exception_ptr handled;
        ::testing::internal::CaptureStderr();
        std::thread worker = startThread(
            {"Patcher-Worker-12", "PatchWorker-12"},
            [&] {
                seenName = currentThreadName();
                c.body();
            },
            c.withHandler ? ThreadFailureHandler(
                                [&](const std::exception_ptr& failure) { handled = failure; })
                          : ThreadFailureHandler());
        worker.join();
        const std::string errors = ::testing::internal::GetCapturedStderr();

        EXPECT_EQ(seenName, "PatchWorker-12");
        ASSERT_EQ(errors.substr(0, c.expectedLine.size()), c.expectedLine) << errors;
        if (c.withHandler) {
            ASSERT_TRUE(handled);
            EXPECT_EQ(failureMessage(handled), c.expectedMessage);
        }
        EXPECT_FALSE(std::filesystem::exists("crash.txt")) << crashReport();
    }
}

TEST_F(ThreadTest, ADetachedThreadIsNamedAndReportsItsFailure) {
    // Shared with the thread, which may still be unwinding when the test ends.
    struct Seen {
        std::string name;
        std::promise<std::string> reported;
    };
    auto seen = std::make_shared<Seen>();
    auto answer = seen->reported.get_future();
    ::testing::internal::CaptureStderr();
    startDetachedThread(
        "Launcher-Thread-With-A-Long-Name",
        [seen] {
            seen->name = currentThreadName();
            throw std::runtime_error("lost connection");
        },
        [seen](const std::exception_ptr& failure) {
            seen->reported.set_value(failureMessage(failure));
        });
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Exception in thread Launcher-Thread-With-A-Long-Name: lost connection\n");
    EXPECT_EQ(answer.get(), "lost connection");
    EXPECT_EQ(seen->name, "Launcher-Thread"); // the first 15 bytes, where Linux allows no more
}

TEST(RunInParallel, RunsEveryPartOnANamedThreadAndRethrowsTheLowestFailedPart) {
    const std::string caller = currentThreadName();
    std::vector<std::string> names(4);
    std::atomic<int> ran{0};
    try {
        runInParallel("Bsdiff-Scan", names.size(), [&](std::size_t part) {
            names[part] = currentThreadName();
            ++ran;
            if (part == 1 || part == 3) {
                throw std::runtime_error("part " + std::to_string(part));
            }
        });
        ADD_FAILURE() << "no failure came through";
    } catch (const std::runtime_error& failure) {
        EXPECT_STREQ(failure.what(), "part 1");
    }
    EXPECT_EQ(ran.load(), 4) << "a failure kept a part from running, or returned before it ended";
    EXPECT_EQ(names, (std::vector<std::string>{caller, "Bsdiff-Scan-1", "Bsdiff-Scan-2",
                                               "Bsdiff-Scan-3"}));
}

TEST(ForEachInParallel, RunsEveryIndexOnceAndStopsAtTheFirstFailure) {
    std::vector<std::atomic<int>> runs(200);
    forEachInParallel("Release-Job", 3, runs.size(), [&](std::size_t index) { ++runs[index]; });
    for (std::size_t i = 0; i < runs.size(); ++i) {
        EXPECT_EQ(runs[i].load(), 1) << i;
    }

    // On one thread the order is fixed: nothing starts after the failure.
    int started = 0;
    EXPECT_THROW(forEachInParallel("Release-Job", 1, 100,
                                   [&](std::size_t index) {
                                       ++started;
                                       if (index == 5) {
                                           throw std::invalid_argument("index 5");
                                       }
                                   }),
                 std::invalid_argument);
    EXPECT_EQ(started, 6);
}

// A kept thread serves the next job once it is idle, a job that comes while every kept thread
// is busy gets a new one, and a thread idle past its time ends: the next job starts a thread.
TEST(KeptThreads, IdleThreadsServeTheNextJobUntilTheirTimeIsUp) {
    // Kept for the life of the process, as the threads may still be waiting when the test ends.
    auto* kept = new KeptThreads("Kept-Test", std::chrono::seconds(30));
    const auto nameOfJob = [&](std::promise<void>* hold = nullptr) {
        auto name = std::make_shared<std::promise<std::string>>();
        std::future<std::string> result = name->get_future();
        EXPECT_TRUE(kept->run([name, hold] {
            name->set_value(currentThreadName());
            if (hold != nullptr) {
                hold->get_future().wait();
            }
        }));
        return result;
    };
    // Time for the thread to finish its job and wait for work.
    const auto settle = [] { std::this_thread::sleep_for(std::chrono::milliseconds(200)); };
    EXPECT_EQ(nameOfJob().get(), "Kept-Test-1");
    settle();
    EXPECT_EQ(nameOfJob().get(), "Kept-Test-1");
    settle();
    std::promise<void> release;
    std::future<std::string> busy = nameOfJob(&release);
    EXPECT_EQ(busy.get(), "Kept-Test-1");
    EXPECT_EQ(nameOfJob().get(), "Kept-Test-2");
    release.set_value();

    auto* brief = new KeptThreads("Brief-Test", std::chrono::milliseconds(20));
    std::promise<std::string> first;
    std::promise<std::string> second;
    ASSERT_TRUE(brief->run([&] { first.set_value(currentThreadName()); }));
    EXPECT_EQ(first.get_future().get(), "Brief-Test-1");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_TRUE(brief->run([&] { second.set_value(currentThreadName()); }));
    EXPECT_EQ(second.get_future().get(), "Brief-Test-2");
}

} // namespace
} // namespace lks
