// The store under two threads at once, and under a process killed in the middle of a save.
// File mode: this process has no session bus.
#include <atomic>
#include <csignal>
#include <latch>
#include <random>
#include <thread>

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "codec/xz.h"
#include "store/savedlogins.h"
#include "store/storefile.h"
#include "storetestsupport.h"

namespace lks {
namespace {

using testing::readFile;

std::string account(long k) {
    return "acct" + std::to_string(k);
}
std::string cookie(long k) {
    return "cookie" + std::to_string(k);
}

// Whether the store is acct0 ... acct(n-1) with their cookies, then optionally "temp":
// a state that one of the writer's steps left whole.
::testing::AssertionResult isWholeStore(const SavedLogins& logins) {
    auto pairs = logins.pairs;
    if (!pairs.empty() && pairs.back().first == "temp") {
        pairs.pop_back();
    }
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        const long k = static_cast<long>(i);
        if (pairs[i].first != account(k) || pairs[i].second != cookie(k)) {
            return ::testing::AssertionFailure() << "entry " << i << " is " << pairs[i].first;
        }
    }
    return ::testing::AssertionSuccess();
}

class Robustness : public testing::FileModeStoreTest {
protected:
    Robustness() : FileModeStoreTest(testing::TemporaryDirectory::Where::Memory) {}
};

TEST_F(Robustness, WindowAndLauncherThreadsAlwaysSeeAWholeStore) {
#ifdef __SANITIZE_ADDRESS__
    constexpr long kAccounts = 60; // every step is many times slower there
#else
    constexpr long kAccounts = 200;
#endif
    std::atomic<bool> launcherDone{false};
    std::atomic<long> listings{0};
    std::atomic<long> fileReads{0};
    // The first account is saved and selected before the race, so the selection the end
    // must show does not depend on how the threads were scheduled; the window thread keeps
    // selecting it meanwhile, and no save or removal of another account may move it.
    ASSERT_TRUE(save_login(account(0), cookie(0)));
    select_login(account(0));
    // All three begin together, so the race does not end before the others have started.
    std::latch start(3);

    std::thread launcher([&] {
        start.arrive_and_wait();
        for (long k = 1; k < kAccounts; ++k) {
            EXPECT_TRUE(save_login(account(k), cookie(k)));
            if (k % 4 == 0) {
                EXPECT_TRUE(save_login("temp", "x"));
                EXPECT_TRUE(remove_login("temp"));
            }
        }
        launcherDone = true;
    });
    std::thread window([&] {
        start.arrive_and_wait();
        while (!launcherDone) {
            const SavedLogins seen = get_saved_logins();
            EXPECT_TRUE(isWholeStore(seen));
            EXPECT_EQ(seen.selected, 0);
            EXPECT_EQ(get_cookie_for_login(account(0)), cookie(0));
            if (++listings % 8 == 0) {
                select_login(account(0));
            }
            // The lock is not fair: give the launcher thread its turn, as a real window does.
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    // Another process's view: the file itself, read without the lock, is always whole.
    std::thread reader([&] {
        start.arrive_and_wait();
        while (!launcherDone) {
            const std::string bytes = readFile(path);
            if (!bytes.empty()) {
                EXPECT_NO_THROW(decompressLzma(bytes));
                SavedLogins onDisk = readStoreFile(path);
                onDisk.pairs.erase(std::remove_if(onDisk.pairs.begin(), onDisk.pairs.end(),
                                                  [](const auto& e) { return e.first == "temp"; }),
                                   onDisk.pairs.end());
                EXPECT_TRUE(isWholeStore(onDisk));
                EXPECT_EQ(onDisk.selected, 0);
                ++fileReads;
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        }
    });
    launcher.join();
    window.join();
    reader.join();

    const SavedLogins final = readStoreFile(path);
    EXPECT_EQ(final.pairs.size(), static_cast<std::size_t>(kAccounts));
    EXPECT_TRUE(isWholeStore(final));
    EXPECT_EQ(final.selected, 0);
    std::cout << listings << " listings and " << fileReads << " file reads during " << kAccounts * 2
              << " saves\n";
}

// Saves new accounts one after another, reporting each completed save on fd.
[[noreturn]] void saveForever(long first, int fd) {
    for (long k = first;; ++k) {
        if (!save_login(account(k), cookie(k))) {
            ::_exit(3);
        }
        if (::write(fd, &k, sizeof k) != sizeof k) {
            ::_exit(4);
        }
    }
}

struct Writer {
    pid_t pid = -1;
    int readEnd = -1;
};

Writer startWriter(long first) {
    int pipeFds[2];
    EXPECT_EQ(::pipe(pipeFds), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipeFds[0]);
        saveForever(first, pipeFds[1]);
    }
    ::close(pipeFds[1]);
    return {child, pipeFds[0]};
}

// Kills the writer; returns whether it died of the kill and the last save it reported.
std::pair<bool, long> stopWriter(const Writer& writer) {
    ::kill(writer.pid, SIGKILL);
    int status = 0;
    ::waitpid(writer.pid, &status, 0);
    long lastReported = -1;
    long k = 0;
    while (::read(writer.readEnd, &k, sizeof k) == sizeof k) {
        lastReported = k;
    }
    ::close(writer.readEnd);
    return {WIFSIGNALED(status), lastReported};
}

TEST_F(Robustness, AKilledSaveLeavesTheOldOrTheNewFileNeverACutOne) {
#ifdef __SANITIZE_ADDRESS__
    constexpr int kKills = 100; // forking a sanitized process is slow
#else
    constexpr int kKills = 200;
#endif
    // Kill within about what a new writer needs for its first save, so that kills land in
    // every phase of a save, however fast this machine and this build are.
    std::chrono::microseconds firstSave = std::chrono::seconds(10);
    for (int i = 0; i < 3; ++i) {
        const auto started = std::chrono::steady_clock::now();
        const Writer writer = startWriter(0);
        long k = 0;
        ASSERT_EQ(::read(writer.readEnd, &k, sizeof k), static_cast<ssize_t>(sizeof k));
        firstSave = std::min(firstSave, std::chrono::duration_cast<std::chrono::microseconds>(
                                            std::chrono::steady_clock::now() - started));
        stopWriter(writer);
    }
    long saved = static_cast<long>(readStoreFile(path).pairs.size()); // accounts in the file
    const long calibrated = saved;
    std::mt19937 random(20261216);
    std::uniform_int_distribution<long> delayUs(0, firstSave.count() * 3 / 2);

    for (int round = 0; round < kKills; ++round) {
        const Writer writer = startWriter(saved);
        // Every other kill comes after a save the writer reported, so saves are certain to
        // complete between kills whatever the timing; the others may land before the first.
        long firstReported = saved - 1;
        if (round % 2 == 1) {
            ASSERT_EQ(::read(writer.readEnd, &firstReported, sizeof firstReported),
                      static_cast<ssize_t>(sizeof firstReported));
        }
        std::this_thread::sleep_for(std::chrono::microseconds(delayUs(random)));
        auto [killed, lastReported] = stopWriter(writer);
        ASSERT_TRUE(killed) << "the saving child stopped on its own";
        lastReported = std::max(lastReported, firstReported);

        const std::string bytes = readFile(path);
        ASSERT_NO_THROW(decompressLzma(bytes)) << "round " << round;
        const SavedLogins onDisk = readStoreFile(path);
        ASSERT_TRUE(isWholeStore(onDisk)) << "round " << round;
        const long count = static_cast<long>(onDisk.pairs.size());
        // Every reported save is there; at most the one save that finished unreported is more.
        ASSERT_GE(count, lastReported + 1) << "round " << round;
        ASSERT_LE(count, lastReported + 2) << "round " << round;
        saved = count;
    }
    const auto tempFiles = [&] {
        long count = 0;
        for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
            count += entry.path().filename() != ".users";
        }
        return count;
    };
    std::cout << saved - calibrated << " accounts saved across " << kKills << " killed writers, "
              << tempFiles() << " temporary files left behind\n";
    EXPECT_GT(saved, calibrated);
    // What killed writers left behind goes with the next save.
    EXPECT_TRUE(save_login("after", "the kills"));
    EXPECT_EQ(tempFiles(), 0);
}

} // namespace
} // namespace lks
