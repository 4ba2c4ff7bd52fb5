// libFuzzer target for our own bzip2 decoder against the one over libbz2, kept as the
// reference: the same input must give the same output, or the same fault with the same text.
// The output limit is part of what must agree (which of a fault and the limit shows first), so
// each input is decoded under the fuzzing limit, under a small limit taken from its first and
// last bytes (where a damaged block's output passes it), and, when it decodes, once more with a
// limit one byte short of its output and once at exactly its output.
//
// The decoders that work as data arrives are checked the same way, the input cut at points
// taken from it: the stream decoder must refuse the data in the piece that brings the first
// byte in which libbz2 finds the fault, and the reader must give what the reader over libbz2
// gave, read for read.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "codec/bz2_decoder.h"
#include "codec/bz2_reference.h"
#include "codec/bz2_sequential.h"
#include "fuzz/bz2_faults.h"
#include "fuzz/pieces.h"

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

// Whether libbz2 finds a fault in `data` that more data cannot undo (not the data ending).
bool faultShows(std::string_view data, std::size_t limit) {
    const Bz2Outcome outcome =
        run([&] { return lks::bz2_detail::decompressSequential(data, 0, limit); });
    return outcome.error &&
           *outcome.error !=
               lks::bz2_detail::faultTextOf(lks::bz2_detail::Bz2Fault::Truncated, 0) &&
           *outcome.error != lks::bz2_detail::faultTextOf(lks::bz2_detail::Bz2Fault::Empty, 0);
}

void compareStream(std::string_view input, std::size_t limit, const Bz2Outcome& reference) {
    Bz2Outcome ours;
    std::size_t from = 0;
    std::size_t to = 0;
    try {
        lks::Bz2StreamDecompressor decoder([&](std::string_view out) { ours.output.append(out); },
                                           limit);
        lks::fuzz::PieceSizes pieces(input);
        while (to < input.size()) {
            from = to;
            to += std::min(pieces.next(), input.size() - to);
            decoder.feed(input.substr(from, to - from));
        }
        from = to;
        decoder.finish();
    } catch (const lks::Bz2Error& e) {
        ours.error = e.what();
    }
    if (!lks::fuzz::sameOutcome(reference, ours) ||
        reference.error.has_value() != ours.error.has_value()) {
        std::abort();
    }
    const bool refusedInAFeed = ours.error && from != to;
    const bool rightPiece = refusedInAFeed ? faultShows(input.substr(0, to), limit) &&
                                                 !faultShows(input.substr(0, from), limit)
                                           : !faultShows(input, limit);
    if (!rightPiece) {
        std::abort();
    }
}

struct ReadOutcome {
    Bz2Outcome outcome;
    std::size_t reads = 0;
};

template <class Reader> ReadOutcome readInPieces(std::string_view input, std::size_t total) {
    ReadOutcome result;
    std::string out(total, '\0');
    std::size_t at = 0;
    try {
        Reader reader(input);
        lks::fuzz::PieceSizes pieces(input.substr(input.size() / 2));
        while (at < total) {
            const std::size_t size = std::min(pieces.next(), total - at);
            ++result.reads;
            reader.read(out.data() + at, size);
            at += size;
        }
        ++result.reads;
        reader.finish();
    } catch (const lks::Bz2Error& e) {
        result.outcome.error = e.what();
    }
    out.resize(at);
    result.outcome.output = std::move(out);
    return result;
}

void compareReader(std::string_view input, std::size_t total) {
    const ReadOutcome reference = readInPieces<lks::test::Libbz2Reader>(input, total);
    const ReadOutcome ours = readInPieces<lks::Bz2Reader>(input, total);
    if (reference.outcome.error != ours.outcome.error || reference.reads != ours.reads ||
        reference.outcome.output != ours.outcome.output) {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const Bz2Outcome reference =
        run([&] { return lks::bz2_detail::decompressSequential(input, 0, kLimit); });
    compareAt(input, kLimit, &reference);
    compareStream(input, kLimit, reference);
    if (size >= 2) {
        const std::size_t small = std::size_t{data[0]} * 16 + data[size - 1] % 16;
        compareAt(input, small, nullptr);
        compareStream(input, small,
                      run([&] { return lks::bz2_detail::decompressSequential(input, 0, small); }));
    }
    // The reader asked for the output there is, or for a size taken from the input.
    const std::size_t asked =
        reference.error ? size > 0 ? data[size / 2] * std::size_t{64} : 0
                        : std::max<std::size_t>(reference.output.size() + size % 3, 1) - 1;
    compareReader(input, asked);
    if (!reference.error) {
        compareAt(input, reference.output.size(), nullptr);
        if (!reference.output.empty()) {
            compareAt(input, reference.output.size() - 1, nullptr);
        }
    }
    return 0;
}
