/*
 * Takes away the calling thread's two file-permission override capabilities for as long as the
 * object lives, then puts them back. The constructor reads the capability sets with raw capget,
 * clears both bits in the effective set and notes whether capset succeeded; the destructor
 * restores only after a successful change, rereading the sets so that only the effective words
 * change.
 */
#include "capabilities.h"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace lks::testing {
namespace {

bool readCaps(__user_cap_data_struct (&data)[2]) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    return syscall(SYS_capget, &header, data) == 0;
}

bool writeCaps(__user_cap_data_struct (&data)[2]) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    return syscall(SYS_capset, &header, data) == 0;
}

// Both capability numbers are below 32, so their bits sit in the first of the two 32-bit words.
constexpr unsigned kOverrideMask = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH);

} // namespace

WithoutPermissionOverride::WithoutPermissionOverride() {
    __user_cap_data_struct data[2]{};
    if (!readCaps(data)) {
        return;
    }
    saved_[0] = data[0].effective;
    saved_[1] = data[1].effective;
    data[0].effective &= ~kOverrideMask;
    changed_ = writeCaps(data);
}

WithoutPermissionOverride::~WithoutPermissionOverride() {
    if (!changed_) {
        return;
    }
    __user_cap_data_struct data[2]{};
    if (readCaps(data)) {
        data[0].effective = saved_[0];
        data[1].effective = saved_[1];
        writeCaps(data);
    }
}

} // namespace lks::testing
