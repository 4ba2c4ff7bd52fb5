// A fresh copy decoded while it arrives: large copies on two cores, with the very results of
// the one-core decode, and the CPU slots that keep the patch workers to one step per core.

#include "patcher/freshcopysink.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <sys/resource.h>
#endif

#include <gtest/gtest.h>

#include "codec/bz2.h"
#include "codec/digest.h"
#include "patcher/cpuslots.h"
#include "patcher_fixture.h"
#include "support/temp_dir.h"

namespace lks {
namespace {

using testing::readFile;
using testing::sampleBytes;

std::string sha1(std::string_view data) {
    Sha1 digest;
    digest.update(data);
    return digest.hexDigest();
}

struct SinkResult {
    unsigned threads = 0;
    bool failedBeforeTheEnd = false;
    std::optional<std::string> failure;
    std::string written;
};

// Feeds a copy through a sink told it is `declared` bytes long, in pieces of random sizes as
// the network hands them out, until the sink asks to stop the transfer (only for data that does
// not decode, here), then runs the checks and the replacement.
SinkResult throughSink(const std::string& compressed, std::uint64_t declared,
                       const std::string& content) {
    testing::TemporaryDirectory dir("lks-sink-");
    const std::string target = (dir.path() / "pack.pak").string();
    FreshCopySink sink(target);
    sink.setExpectedSize(declared);
    sink.setBatchSize(std::max<std::size_t>(declared / 100, 4096));
    std::mt19937 rng(7);
    std::optional<std::string> stop;
    for (std::size_t at = 0; at < compressed.size() && !stop;) {
        const std::size_t size = 1 + rng() % 40000;
        stop = sink.take(std::string_view(compressed).substr(at, size));
        EXPECT_EQ(stop, sink.decodeFailure());
        at += size;
    }
    if (!stop) {
        stop = sink.flush();
        EXPECT_EQ(stop, sink.decodeFailure());
    }
    EXPECT_FALSE(sink.stopped());
    SinkResult result;
    result.threads = sink.decodeThreads();
    result.failedBeforeTheEnd = sink.decodeFailure().has_value();
    // A copy that stopped its transfer fails with the decoder's text, as the download reports
    // it; one that arrived whole goes through the checks in their order.
    if (stop) {
        result.failure = stop;
        return result;
    }
    try {
        commitVerifiedCopy(sink, sha1(compressed), sha1(content));
        result.written = readFile(target);
    } catch (const std::exception& failure) {
        result.failure = failure.what();
    }
    return result;
}

TEST(FreshCopySinkDecoding, LargeCopiesUseTwoCoresWithTheSameResultsAsOne) {
    if (cpuSlotCount() < 2) {
        GTEST_SKIP() << "one core";
    }
    const std::string content = sampleBytes(3 * 1024 * 1024 + 17, 91);
    const std::string good = bz2Compress(content, 1) + bz2Compress(content.substr(0, 5000), 9);
    std::string damaged = good;
    damaged[good.size() / 2] = static_cast<char>(damaged[good.size() / 2] ^ 0x08);
    const struct {
        const char* name;
        std::string data;
    } cases[] = {
        {"whole", good},
        {"a flipped bit", damaged},
        {"cut short", good.substr(0, good.size() - 1000)},
        {"trailing garbage", good + "garbage"},
    };
    constexpr std::uint64_t kLarge = std::uint64_t{40} << 20;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const SinkResult one =
            throughSink(c.data, c.data.size(), content + content.substr(0, 5000));
        const SinkResult two = throughSink(c.data, kLarge, content + content.substr(0, 5000));
        EXPECT_EQ(one.threads, 1u);
        EXPECT_EQ(two.threads, 2u);
        EXPECT_EQ(two.failure, one.failure);
        EXPECT_EQ(two.failedBeforeTheEnd, one.failedBeforeTheEnd);
        EXPECT_TRUE(two.written == one.written);
    }
    EXPECT_EQ(throughSink(good, kLarge, content + content.substr(0, 5000)).written,
              content + content.substr(0, 5000));
}

// Steps of one and of all slots, side by side: never more slots in use than there are, and
// every step gets its turn (a step that takes its slots one by one could deadlock here).
TEST(CpuSlots, StepsOfSeveralSlotsNeverOversubscribeAndAllFinish) {
    const unsigned total = cpuSlotCount();
    std::atomic<unsigned> inUse{0};
    std::atomic<unsigned> most{0};
    std::vector<std::thread> workers;
    for (unsigned w = 0; w < 4; ++w) {
        workers.emplace_back([&, w] {
            for (int i = 0; i < 200; ++i) {
                const unsigned want = (w + i) % 2 == 0 ? 1 : total;
                CpuSlot slot(want);
                const unsigned now = inUse += want;
                unsigned seen = most.load();
                while (now > seen && !most.compare_exchange_weak(seen, now)) {
                }
                std::this_thread::yield();
                inUse -= want;
            }
        });
    }
    for (auto& worker : workers) {
        worker.join();
    }
    EXPECT_LE(most.load(), total);

    // Every slot came back and is handed out again: as many one-slot steps as there are
    // slots hold theirs at the same time, while one more waits for a slot to come free.
    std::mutex mutex;
    std::condition_variable changed;
    unsigned holding = 0;
    bool release = false;
    bool extraRan = false;
    std::vector<std::thread> steps;
    for (unsigned s = 0; s < total; ++s) {
        steps.emplace_back([&] {
            CpuSlot slot;
            std::unique_lock lock(mutex);
            ++holding;
            changed.notify_all();
            changed.wait(lock, [&] { return release; });
        });
    }
    bool allHeld = false;
    {
        std::unique_lock lock(mutex);
        allHeld =
            changed.wait_for(lock, std::chrono::seconds(30), [&] { return holding == total; });
        if (!allHeld) {
            release = true;
            changed.notify_all();
        }
    }
    if (!allHeld) {
        ADD_FAILURE() << holding << " of " << total << " slots could be held at once";
        for (auto& step : steps) {
            step.join();
        }
        return;
    }
    std::thread extra([&] {
        CpuSlot slot;
        std::lock_guard lock(mutex);
        extraRan = true;
        changed.notify_all();
    });
    {
        std::unique_lock lock(mutex);
        EXPECT_FALSE(changed.wait_for(lock, std::chrono::milliseconds(200), [&] {
            return extraRan;
        })) << "a step got a slot while every slot was held";
        release = true;
        changed.notify_all();
    }
    for (auto& step : steps) {
        step.join();
    }
    extra.join();
    EXPECT_TRUE(extraRan);
}

#if defined(__linux__)
// A patch run keeps dozens of workers taking turns at the slots (a verify run hashes file after
// file in pieces, a slot for each): freeing a slot must wake the step it goes to, not every
// waiting worker. Counted as the process's voluntary context switches per slot handed out;
// waking all 32 waiters each time gives dozens.
TEST(CpuSlots, AFreedSlotWakesOnlyTheStepItGoesTo) {
    constexpr unsigned kWorkers = 32;
    constexpr int kTurns = 300;
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    std::vector<std::thread> workers;
    std::atomic<std::uint64_t> sink{0};
    for (unsigned w = 0; w < kWorkers; ++w) {
        workers.emplace_back([&, w] {
            for (int i = 0; i < kTurns; ++i) {
                CpuSlot slot;
                std::uint64_t value = w;
                for (int k = 0; k < 2000; ++k) {
                    value = value * 6364136223846793005u + 1442695040888963407u;
                }
                sink += value;
            }
        });
    }
    for (auto& worker : workers) {
        worker.join();
    }
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    const double switches = static_cast<double>(after.ru_nvcsw - before.ru_nvcsw);
    EXPECT_LT(switches / (kWorkers * kTurns), 4.0) << sink.load();
}
#endif

} // namespace
} // namespace lks
