#include "patcher/cpuslots.h"

#include <algorithm>
#include <semaphore>
#include <thread>

namespace lks {
namespace {

constexpr unsigned kMaxSlots = 1024;

std::counting_semaphore<kMaxSlots>& slots() {
    static std::counting_semaphore<kMaxSlots> semaphore(cpuSlotCount());
    return semaphore;
}

} // namespace

unsigned cpuSlotCount() {
    return std::clamp(std::thread::hardware_concurrency(), 1u, kMaxSlots);
}

CpuSlot::CpuSlot() {
    slots().acquire();
}

CpuSlot::~CpuSlot() {
    slots().release();
}

} // namespace lks
