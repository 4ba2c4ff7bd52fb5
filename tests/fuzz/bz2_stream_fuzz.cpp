// libFuzzer target for the streaming decoder that decodes blocks on several threads: it reads
// markers, checksums and stream headers out of untrusted data that arrives in pieces. Whatever
// the input and however it is cut, it must give the plain streaming decoder's result: the same
// output, or a Bz2Error with the same text.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "platform/bz2.h"
#include "platform/bz2_parallel_stream.h"

namespace {

struct Outcome {
    std::string output;
    std::optional<std::string> error;
};

template <class Decoder>
Outcome run(Decoder& decoder, Outcome& outcome, std::string_view input, std::size_t piece) {
    try {
        for (std::size_t at = 0; at < input.size(); at += piece) {
            decoder.feed(input.substr(at, piece));
        }
        decoder.finish();
    } catch (const lks::Bz2Error& e) {
        outcome.error = e.what();
    }
    return outcome;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    constexpr std::size_t kLimit = 32u << 20;
    // The cut and the thread count follow from the input, so a crash reproduces.
    const std::size_t piece = 1 + (size * 31 + (size > 0 ? data[size / 2] : 0)) % 5000;
    const unsigned threads = 2 + static_cast<unsigned>(size % 2);

    Outcome plain;
    lks::Bz2StreamDecompressor sequential([&](std::string_view out) { plain.output.append(out); },
                                          kLimit);
    run(sequential, plain, input, input.size() + 1);

    Outcome ours;
    lks::Bz2ParallelStreamDecompressor parallel(
        [&](std::string_view out) { ours.output.append(out); }, kLimit, threads);
    run(parallel, ours, input, piece);

    if (plain.error != ours.error || (!plain.error && plain.output != ours.output)) {
        std::abort();
    }
    return 0;
}
