#pragma once
// The patch run keeps more workers than cores so that downloads overlap, but CPU-heavy steps
// (hashing, decompression, patching) run at most one per core at a time: three such jobs on
// two cores finish later than two.

namespace lks {

// Holds `count` of the process's CPU slots (at most all of them) for as long as it lives: one
// per thread the step keeps busy.
class CpuSlot {
public:
    explicit CpuSlot(unsigned count = 1);
    ~CpuSlot();
    CpuSlot(const CpuSlot&) = delete;
    CpuSlot& operator=(const CpuSlot&) = delete;

private:
    unsigned count_;
};

// The number of slots: the logical processors the system reports, at least one.
unsigned cpuSlotCount();

} // namespace lks
