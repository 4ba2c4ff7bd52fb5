// libFuzzer target for the bzip2 decoder, the multi-core path included: the block splitter
// reads bit positions out of untrusted data. Both paths must agree, and the only acceptable
// failure is a Bz2Error.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/bz2.h"
#include "platform/bz2_parallel.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    constexpr std::size_t kLimit = 32u << 20;
    std::string sequential;
    bool sequentialFailed = false;
    try {
        sequential = lks::bz2_detail::decompressSequential(input, 0, kLimit);
    } catch (const lks::Bz2Error&) {
        sequentialFailed = true;
    }
    const auto pieces = lks::bz2_detail::decompressParallel(input, 0, kLimit, 3);
    if (pieces) {
        std::string joined;
        for (const auto& piece : *pieces) {
            joined += piece;
        }
        // Whatever the split accepts, the plain decoder must accept with the same result.
        if (sequentialFailed || joined != sequential) {
            std::abort();
        }
    }
    return 0;
}
