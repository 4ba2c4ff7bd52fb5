/*
 * Decodes whole bzip2 buffers: input of 16 KiB or more on two or more cores goes to the
 * block-parallel decoder, and anything else, or input it declines, to the one-thread decoder.
 */
#include "codec/bz2.h"

#include <algorithm>
#include <thread>

#include "codec/bz2_decoder.h"
#include "codec/bz2_parallel.h"
#include "codec/huge_pages.h"

namespace lks {
namespace {

// Below this much input, looking for block boundaries is not worth a second thread.
constexpr std::size_t kParallelMinInput = 16 * 1024;

} // namespace

std::string bz2Decompress(std::string_view compressed, std::size_t sizeHint,
                          std::size_t maxOutput) {
    // hardware_concurrency may report 0, which, like 1, keeps the decode on one thread; counts
    // above 8 are capped at 8.
    const unsigned threads = std::min(std::thread::hardware_concurrency(), 8u);
    if (compressed.size() >= kParallelMinInput && threads >= 2) {
        if (auto pieces =
                bz2_detail::decompressParallel(compressed, sizeHint, maxOutput, threads)) {
            std::size_t total = 0;
            for (const auto& piece : *pieces) {
                total += piece.size();
            }
            std::string out;
            reserveLarge(out, total);
            for (auto& piece : *pieces) {
                out += piece;
                // Freeing each piece once copied keeps the pieces and the joined output from both
                // being whole in memory.
                std::string().swap(piece);
            }
            return out;
        }
    }
    return bz2_detail::decompressOwn(compressed, sizeHint, maxOutput);
}

} // namespace lks
