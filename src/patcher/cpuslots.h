#pragma once
// The patch run keeps more workers than cores so that downloads overlap, but CPU-heavy steps
// (hashing, decompression, patching) run at most one per core at a time: three such jobs on
// two cores finish later than two.

#include <mutex>

namespace lks {

// Holds `count` of the process's CPU slots (at most all of them) for as long as it lives: one
// per thread the step keeps busy.
class CpuSlot {
public:
    explicit CpuSlot(unsigned count = 1);
    // Takes the slots only if they are free at once and no step is waiting for any (a step
    // that waits keeps its turn); held() tells whether it did.
    CpuSlot(unsigned count, std::try_to_lock_t);
    ~CpuSlot();
    CpuSlot(const CpuSlot&) = delete;
    CpuSlot& operator=(const CpuSlot&) = delete;

    bool held() const { return held_; }

private:
    unsigned count_;
    bool held_ = true;
};

// The number of slots: the logical processors the system reports, at least one.
unsigned cpuSlotCount();

} // namespace lks
