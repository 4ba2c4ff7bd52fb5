#pragma once
// The BSDIFF40 patch format: a 32-byte header ("BSDIFF40", then three 8-byte signed
// integers: compressed control length, compressed diff length, new size), then three
// bzip2 streams (control, diff, extra).

#include <stdexcept>
#include <string>
#include <string_view>

namespace lks {

class PatchError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Applies a patch to the old contents in memory. The patch is treated as hostile: every
// length and offset is checked before use, so a bad patch throws PatchError.
std::string bsdiffApply(std::string_view oldData, std::string_view patch);

// Makes a BSDIFF40 patch that turns oldData into newData.
std::string bsdiffMake(std::string_view oldData, std::string_view newData);

} // namespace lks
