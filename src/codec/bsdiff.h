#pragma once
// The BSDIFF40 patch format: a 32-byte header ("BSDIFF40", then three 8-byte signed
// integers: compressed control length, compressed diff length, new size), then three
// bzip2 streams (control, diff, extra).

#include <cstddef>
#include <cstdint>
#include <functional>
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

// The older version of a file, read by position: the applier below never needs it whole.
class BsdiffOldSource {
public:
    virtual ~BsdiffOldSource() = default;
    virtual std::uint64_t size() const = 0;
    // Fills `out` with `count` bytes from `offset`; the range always lies inside size().
    // Throws for a failed read.
    virtual void readAt(std::uint64_t offset, char* out, std::size_t count) = 0;
};

// Takes the new contents in order, piece by piece.
using BsdiffSink = std::function<void(std::string_view piece)>;

// Applies a patch to an old file without holding either file: the old file is read by
// position, the patch's blocks are decoded as the new contents are produced, and those go to
// `sink` in order in pieces of a few hundred KiB. Memory stays the same whatever the sizes.
// Every length and offset is checked before use, as in bsdiffApply; a fault may show after
// part of the output has gone to the sink, so the sink's target is only to be trusted once
// this returns. maxNewSize refuses a header that states more before anything is produced.
void bsdiffApplyStreaming(BsdiffOldSource& old, std::string_view patch, const BsdiffSink& sink,
                          std::uint64_t maxNewSize = std::numeric_limits<std::uint64_t>::max());

// The size of the contents the patch makes, as its header states it. Throws PatchError for a
// header that is not BSDIFF40 or does not fit the patch.
std::size_t bsdiffNewSize(std::string_view patch);

// Makes a BSDIFF40 patch that turns oldData into newData, of any size; it holds about five
// times the old version's size and three times the new one's.
std::string bsdiffMake(std::string_view oldData, std::string_view newData);

} // namespace lks
