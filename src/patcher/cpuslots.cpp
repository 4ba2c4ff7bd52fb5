#include "patcher/cpuslots.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace lks {
namespace {

constexpr unsigned kMaxSlots = 1024;

// Slots go out in the order they were asked for: a step that needs two slots is not passed
// over again and again by steps that need one, and two steps that each hold one slot while
// waiting for a second cannot happen, since a step takes all its slots at once.
class Slots {
public:
    void acquire(unsigned count) {
        std::unique_lock lock(mutex_);
        const std::uint64_t ticket = nextTicket_++;
        changed_.wait(lock, [&] { return serving_ == ticket && free_ >= count; });
        free_ -= count;
        ++serving_;
        changed_.notify_all();
    }

    void release(unsigned count) {
        {
            std::lock_guard lock(mutex_);
            free_ += count;
        }
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    unsigned free_ = cpuSlotCount();
    std::uint64_t nextTicket_ = 0;
    std::uint64_t serving_ = 0;
};

Slots& slots() {
    static Slots instance;
    return instance;
}

} // namespace

unsigned cpuSlotCount() {
    return std::clamp(std::thread::hardware_concurrency(), 1u, kMaxSlots);
}

CpuSlot::CpuSlot(unsigned count) : count_(std::clamp(count, 1u, cpuSlotCount())) {
    slots().acquire(count_);
}

CpuSlot::~CpuSlot() {
    slots().release(count_);
}

} // namespace lks
