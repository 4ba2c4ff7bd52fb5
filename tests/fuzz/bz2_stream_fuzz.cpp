// libFuzzer target for the streaming decoder that decodes blocks on two threads: it reads
// markers, checksums and stream headers out of untrusted data that arrives in pieces. Whatever
// the input and however it is cut, it must give the plain streaming decoder's result on the
// same input: the same output, or a Bz2Error with the same text; and it never holds more of
// the input than its bound, so data that never ends a block cannot pile up.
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
#include "codec/bz2_parallel_stream.h"
#include "fuzz/bz2_faults.h"
#include "fuzz/pieces.h"

namespace {

constexpr std::size_t kLimit = std::size_t{64} << 10;
constexpr unsigned kThreads = 2;

using lks::fuzz::Bz2Outcome;

// Feeds the input as feedInPieces does. After every piece, and after a fault, the decoder
// holds no more input than its bound, nor more than it was given.
void run(lks::Bz2ParallelStreamDecompressor& decoder, Bz2Outcome& outcome, std::string_view input) {
    const std::size_t bound = lks::Bz2ParallelStreamDecompressor::maxHeldInput(kThreads);
    std::size_t fed = 0;
    const auto checkHeld = [&] {
        if (decoder.heldInput() > bound || decoder.heldInput() > fed) {
            std::abort();
        }
    };
    try {
        lks::fuzz::PieceSizes pieces(input);
        while (fed < input.size()) {
            const std::string_view piece = input.substr(fed, pieces.next());
            fed += piece.size();
            decoder.feed(piece);
            checkHeld();
        }
        decoder.finish();
    } catch (const lks::Bz2Error& e) {
        outcome.error = e.what();
    }
    checkHeld();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    Bz2Outcome plain;
    lks::Bz2StreamDecompressor sequential([&](std::string_view out) { plain.output.append(out); },
                                          kLimit);
    try {
        sequential.feed(input);
        sequential.finish();
    } catch (const lks::Bz2Error& e) {
        plain.error = e.what();
    }

    Bz2Outcome ours;
    lks::Bz2ParallelStreamDecompressor parallel(
        [&](std::string_view out) { ours.output.append(out); }, kLimit, kThreads);
    run(parallel, ours, input);

    if (!lks::fuzz::sameOutcome(plain, ours)) {
        std::abort();
    }
    return 0;
}
