/*
 * Reports how much memory is free by asking the platform's own source. If that query fails or
 * gives no answer, it returns the fixed kUnknown value instead.
 */
#include "platform/memory.h"

#ifdef _WIN32
#include <windows.h>
#elif defined(__APPLE__)
#include <mach/mach.h>
#else
#include <fstream>
#include <string>
#endif

namespace lks {
namespace {

constexpr std::uint64_t kUnknown = std::uint64_t{1} << 30;

} // namespace

std::uint64_t availableMemory() {
#ifdef _WIN32
    MEMORYSTATUSEX status{};
    status.dwLength = sizeof(status);
    if (GlobalMemoryStatusEx(&status) == 0) {
        return kUnknown;
    }
    return status.ullAvailPhys;
#elif defined(__APPLE__)
    vm_statistics64_data_t stats{};
    mach_msg_type_number_t count = HOST_VM_INFO64_COUNT;
    if (host_statistics64(mach_host_self(), HOST_VM_INFO64, reinterpret_cast<host_info64_t>(&stats),
                          &count) != KERN_SUCCESS) {
        return kUnknown;
    }
    vm_size_t page = 0;
    host_page_size(mach_host_self(), &page);
    // Multiplies the page counts by the page size to get bytes. Widening free_count first keeps
    // the sum and the product in 64 bits. If host_page_size fails, page stays 0 and the result is
    // 0.
    return (std::uint64_t{stats.free_count} + stats.inactive_count) * page;
#else
    std::ifstream meminfo("/proc/meminfo");
    std::string key;
    std::uint64_t kib = 0;
    std::string unit;
    // Reads tokens three at a time: a name, an amount in KiB and a unit. The first read that fails
    // ends the loop, and the function then returns kUnknown.
    while (meminfo >> key >> kib >> unit) {
        if (key == "MemAvailable:") {
            // Turns KiB into bytes, so "MemAvailable: 2048 kB" gives 2097152 bytes.
            return kib * 1024;
        }
    }
    return kUnknown;
#endif
}

} // namespace lks
