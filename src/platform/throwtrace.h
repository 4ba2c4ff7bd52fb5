#pragma once
// Where an exception was thrown. A hook on the C++ runtime's throw captures the stack of
// every throw and keeps it with the thrown object for as long as the object lives,
// so a crash report can show the frame in which a failure arose, not where it was caught.

#include <cstdint>
#include <vector>

namespace lks::detail {

// Return addresses captured when `thrownObject` was thrown, innermost frame first; empty
// when nothing was captured (another platform, or an exception made without a throw).
std::vector<std::uintptr_t> throwSiteFrames(const void* thrownObject);

} // namespace lks::detail
