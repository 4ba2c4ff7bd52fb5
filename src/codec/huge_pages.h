#pragma once
// Large output buffers: asking for transparent huge pages before the first write cuts the
// number of page faults and TLB misses when tens of megabytes are written in one go.

#include <cstddef>
#include <cstdint>
#include <string>

#ifdef __linux__
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace lks {

// Reserves capacity for at least `bytes`, with the advice given for the new allocation.
inline void reserveLarge(std::string& buffer, std::size_t bytes) {
    if (bytes <= buffer.capacity()) {
        return;
    }
    buffer.reserve(bytes);
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr std::size_t kHugePage = 2 * 1024 * 1024;
    if (buffer.capacity() < 4 * kHugePage) {
        return;
    }
    const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    const auto begin = reinterpret_cast<std::uintptr_t>(buffer.data());
    const std::uintptr_t alignedBegin = (begin + page - 1) / page * page;
    const std::uintptr_t end = (begin + buffer.capacity()) / page * page;
    if (end > alignedBegin) {
        // Only advice: where the kernel declines, nothing changes but speed.
        madvise(reinterpret_cast<void*>(alignedBegin), end - alignedBegin, MADV_HUGEPAGE);
    }
#endif
}

} // namespace lks
