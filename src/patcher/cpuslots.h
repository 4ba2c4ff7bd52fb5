#pragma once
// The patch run keeps more workers than cores so that downloads overlap, but CPU-heavy steps
// (hashing, decompression, patching) run at most one per core at a time: three such jobs on
// two cores finish later than two.

namespace lks {

// Holds one of the process's CPU slots for as long as it lives.
class CpuSlot {
public:
    CpuSlot();
    ~CpuSlot();
    CpuSlot(const CpuSlot&) = delete;
    CpuSlot& operator=(const CpuSlot&) = delete;
};

// The number of slots: the logical processors the system reports, at least one.
unsigned cpuSlotCount();

} // namespace lks
