// libFuzzer target for the sequential bzip2 decoder, which every compressed copy and patch
// passes through. Three readings of the same input must agree: the whole-buffer decoder, the
// streaming decoder fed in pieces of varying sizes (the same output or the same fault with
// the same text), and the multi-core split, whose block splitter reads bit positions out of
// untrusted data (whatever it accepts, the plain decoder accepts with the same result). The only
// acceptable failure is a Bz2Error.
//
// Output is bounded at 64 KiB for the target: data that would expand to gigabytes reaches
// the decoders' output limit, the code that refuses it, within a millisecond. The blocks of
// real data at level 1 hold about 100 KB each, so the seeds with several blocks are made of
// small blocks joined into one stream, as the patch maker joins blocks compressed apart.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "codec/bz2.h"
#include "codec/bz2_parallel.h"
#include "fuzz/bz2_faults.h"
#include "fuzz/pieces.h"

namespace {

constexpr std::size_t kLimit = std::size_t{64} << 10;

using lks::fuzz::Bz2Outcome;

Bz2Outcome wholeBuffer(std::string_view input) {
    Bz2Outcome outcome;
    try {
        outcome.output = lks::bz2_detail::decompressSequential(input, 0, kLimit);
    } catch (const lks::Bz2Error& e) {
        outcome.error = e.what();
    }
    return outcome;
}

Bz2Outcome streamed(std::string_view input) {
    Bz2Outcome outcome;
    lks::Bz2StreamDecompressor decoder([&](std::string_view out) { outcome.output.append(out); },
                                       kLimit);
    try {
        lks::fuzz::feedInPieces(decoder, input);
    } catch (const lks::Bz2Error& e) {
        outcome.error = e.what();
    }
    return outcome;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const Bz2Outcome plain = wholeBuffer(input);

    const Bz2Outcome pieces = streamed(input);
    if (!lks::fuzz::sameOutcome(plain, pieces)) {
        std::abort();
    }

    if (const auto split = lks::bz2_detail::decompressParallel(input, 0, kLimit, 2)) {
        std::string joined;
        for (const auto& piece : *split) {
            joined += piece;
        }
        if (plain.error || joined != plain.output) {
            std::abort();
        }
    }
    return 0;
}
