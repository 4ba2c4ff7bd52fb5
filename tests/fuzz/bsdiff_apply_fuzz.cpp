// libFuzzer target for the BSDIFF40 applier (and the bzip2 decoder beneath it).
// Input layout: two bytes of old-file length (little-endian), the old file, then the patch.
// The only acceptable outcomes are a result or a PatchError.

#include "platform/bsdiff.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) {
        return 0;
    }
    std::size_t oldLength = data[0] | (std::size_t{data[1]} << 8);
    const std::string_view rest(reinterpret_cast<const char*>(data + 2), size - 2);
    oldLength = oldLength < rest.size() ? oldLength : rest.size();
    try {
        // A bound on the result keeps bzip2 data that expands enormously from exhausting
        // the fuzzer's memory limit; the code that enforces it is under test as well.
        lks::bsdiffApply(rest.substr(0, oldLength), rest.substr(oldLength), 64u << 20);
    } catch (const lks::PatchError&) {
    }
    return 0;
}
