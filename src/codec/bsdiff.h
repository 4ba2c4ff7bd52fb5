#pragma once
// The BSDIFF40 patch format: a 32-byte header ("BSDIFF40", then three 8-byte signed
// integers: compressed control length, compressed diff length, new size), then three
// bzip2 streams (control, diff, extra).

#include <cstddef>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>

namespace lks {

class PatchError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

inline constexpr std::size_t kBsdiffNoLimit = std::numeric_limits<std::size_t>::max();

// Applies a patch to the old contents in memory. The patch is treated as hostile: every
// length and offset is checked before use, so a bad patch throws PatchError. maxNewSize
// refuses patches whose result would be larger (a guard against expanding bzip2 data).
std::string bsdiffApply(std::string_view oldData, std::string_view patch,
                        std::size_t maxNewSize = kBsdiffNoLimit);

// The size of the contents the patch makes, as its header states it. Throws PatchError for a
// header that is not BSDIFF40 or does not fit the patch.
std::size_t bsdiffNewSize(std::string_view patch);

// Inputs of bsdiffMake must be smaller than this: the suffix sorter indexes with 32-bit
// integers.
inline constexpr std::size_t kBsdiffMakeMaxSize = 0x7fffffff;

// Makes a BSDIFF40 patch that turns oldData into newData. Throws PatchError when an input
// is too large for the suffix sorter (kBsdiffMakeMaxSize).
std::string bsdiffMake(std::string_view oldData, std::string_view newData);

} // namespace lks
