#pragma once
// What the machine can spare for a large piece of work.

#include <cstdint>

namespace lks {

// Memory the machine has free for a new task without swapping (Linux: MemAvailable; Windows:
// the available physical memory; macOS: free and inactive pages). When it cannot be told, a
// conservative 1 GiB.
std::uint64_t availableMemory();

} // namespace lks
