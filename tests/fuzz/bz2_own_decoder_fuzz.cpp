// libFuzzer target for our own bzip2 decoder against the one over libbz2, kept as the
// reference: the same input must give the same output, or the same fault with the same text.
// The output limit is part of what must agree (which of a fault and the limit shows first), so
// each input is decoded under the fuzzing limit, under a small limit taken from its first and
// last bytes (where a damaged block's output passes it), and, when it decodes, once more with a
// limit one byte short of its output and once at exactly its output.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "codec/bz2_decoder.h"
#include "codec/bz2_sequential.h"
#include "fuzz/bz2_faults.h"

namespace {

constexpr std::size_t kLimit = std::size_t{64} << 10;

using lks::fuzz::Bz2Outcome;

template <class Decode> Bz2Outcome run(Decode&& decode) {
    Bz2Outcome outcome;
    try {
        outcome.output = decode();
    } catch (const lks::Bz2Error& e) {
        outcome.error = e.what();
    }
    return outcome;
}

void compareAt(std::string_view input, std::size_t limit, const Bz2Outcome* known) {
    const Bz2Outcome reference = known != nullptr ? *known : run([&] {
        return lks::bz2_detail::decompressSequential(input, 0, limit);
    });
    const Bz2Outcome ours = run([&] { return lks::bz2_detail::decompressOwn(input, 0, limit); });
    if (!lks::fuzz::sameOutcome(reference, ours) ||
        reference.error.has_value() != ours.error.has_value()) {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const Bz2Outcome reference =
        run([&] { return lks::bz2_detail::decompressSequential(input, 0, kLimit); });
    compareAt(input, kLimit, &reference);
    if (size >= 2) {
        compareAt(input, std::size_t{data[0]} * 16 + data[size - 1] % 16, nullptr);
    }
    if (!reference.error) {
        compareAt(input, reference.output.size(), nullptr);
        if (!reference.output.empty()) {
            compareAt(input, reference.output.size() - 1, nullptr);
        }
    }
    return 0;
}
