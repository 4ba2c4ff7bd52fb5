#pragma once
// Cuts an input into pieces of varying sizes for decoders that take data as it arrives. The
// sizes follow from the input itself, so that a failing input fails again when replayed.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace lks::fuzz {

class PieceSizes {
public:
    explicit PieceSizes(std::string_view input) {
        // FNV-1a over the input seeds the sequence.
        std::uint64_t hash = 0xcbf29ce484222325u;
        for (const char c : input) {
            hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001b3u;
        }
        state_ = hash | 1;
    }

    // Mostly a few bytes (markers and headers then straddle the cuts), sometimes a few
    // thousand, now and then everything that is left.
    std::size_t next() {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 7;
        state_ ^= state_ << 17;
        const std::uint64_t pick = state_ % 16;
        if (pick < 10) {
            return 1 + static_cast<std::size_t>((state_ >> 8) % 16);
        }
        if (pick < 15) {
            return 1 + static_cast<std::size_t>((state_ >> 8) % 4096);
        }
        return static_cast<std::size_t>(-1);
    }

private:
    std::uint64_t state_;
};

// Feeds `input` to a decoder that takes data as it arrives, cut as PieceSizes cuts it, then
// tells it the data ended.
template <class Decoder> void feedInPieces(Decoder& decoder, std::string_view input) {
    PieceSizes pieces(input);
    while (!input.empty()) {
        const std::string_view piece = input.substr(0, pieces.next());
        input.remove_prefix(piece.size());
        decoder.feed(piece);
    }
    decoder.finish();
}

} // namespace lks::fuzz
