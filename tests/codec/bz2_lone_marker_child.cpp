// Feeds the two-thread stream decoder a lone block marker and random bytes, as a hostile
// mirror sends them, so that the test can measure the peak memory of this process from
// outside. Usage: bz2_lone_marker_child TOTAL_BYTES PIECE_BYTES
// Prints "fault after F held H" (F bytes fed when the fault came, H the most input the decoder
// held) or "no fault after F held H".

#include <cstdio>
#include <cstdlib>
#include <string>

#include "codec/bz2_parallel_stream.h"
#include "support/lone_marker.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s TOTAL_BYTES PIECE_BYTES\n", argv[0]);
        return 2;
    }
    const std::uint64_t total = std::strtoull(argv[1], nullptr, 10);
    const std::size_t pieceSize = std::strtoull(argv[2], nullptr, 10);
    std::uint64_t fed = 0;
    std::size_t held = 0;
    const char* outcome = "no fault";
    {
        lks::Bz2ParallelStreamDecompressor decoder([](std::string_view) {}, lks::kBz2NoLimit, 2);
        std::string piece;
        try {
            while (fed < total) {
                piece = lks::testing::loneMarkerBytes(
                    fed, std::min<std::uint64_t>(pieceSize, total - fed));
                fed += piece.size();
                decoder.feed(piece);
                held = std::max(held, decoder.heldInput());
            }
            decoder.finish();
        } catch (const lks::Bz2Error&) {
            outcome = "fault";
        }
        held = std::max(held, decoder.heldInput());
    }
    std::printf("%s after %llu held %zu\n", outcome, static_cast<unsigned long long>(fed), held);
    return 0;
}
