#include "patcher/cpuslots.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace lks {
namespace {

constexpr unsigned kMaxSlots = 1024;

// Slots go out in the order they were asked for: a step that needs two slots is not passed
// over again and again by steps that need one, and two steps that each hold one slot while
// waiting for a second cannot happen, since a step takes all its slots at once. Each waiting
// step has a wake-up of its own and only the steps given their slots are woken: a patch run
// keeps dozens of workers, and waking all of them for every slot freed cost more than the
// hashing they take turns at.
class Slots {
public:
    void acquire(unsigned count) {
        std::unique_lock lock(mutex_);
        if (waiting_.empty() && free_ >= count) {
            free_ -= count;
            return;
        }
        Waiter self{count};
        waiting_.push_back(&self);
        self.granted.wait(lock, [&] { return self.given; });
    }

    bool tryAcquire(unsigned count) {
        std::lock_guard lock(mutex_);
        if (waiting_.empty() && free_ >= count) {
            free_ -= count;
            return true;
        }
        return false;
    }

    void release(unsigned count) {
        std::lock_guard lock(mutex_);
        free_ += count;
        while (!waiting_.empty() && free_ >= waiting_.front()->count) {
            Waiter& next = *waiting_.front();
            waiting_.pop_front();
            free_ -= next.count;
            next.given = true;
            // Under the lock: the waiter may return and end its wake-up once it sees `given`.
            next.granted.notify_one();
        }
    }

private:
    struct Waiter {
        unsigned count;
        std::condition_variable granted;
        bool given = false;
    };

    std::mutex mutex_;
    std::deque<Waiter*> waiting_;
    unsigned free_ = cpuSlotCount();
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

CpuSlot::CpuSlot(unsigned count, std::try_to_lock_t)
    : count_(std::clamp(count, 1u, cpuSlotCount())), held_(slots().tryAcquire(count_)) {}

CpuSlot::~CpuSlot() {
    if (held_) {
        slots().release(count_);
    }
}

} // namespace lks
