#pragma once
// Decompressing bzip2 data that is still arriving on several cores.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "codec/bz2_sequential.h"

namespace lks {

// The same contract as Bz2StreamDecompressor (same output, same faults with the same texts),
// but the blocks of the data are decoded on up to `threads` threads while later pieces still
// arrive. The output reaches the sink strictly in order, on the thread that calls feed() and
// finish(). Memory stays bounded: a few blocks per thread of compressed input and of output.
// A fault may be reported a few blocks later than the sequential decoder reports it (at the
// latest by settle() or finish()), and none of the faulty block's output reaches the sink
// (the sequential decoder passes on what it decoded of that block before its checksum).
//
// Blocks are found by their 48-bit start markers; a marker pattern that happens to appear
// inside compressed data makes its block fail to decode on its own, and the block is then
// decoded across the false marker. A layout that does not fit at the start of a stream hands
// the rest of the data to the sequential decoder, which then also finds the fault's text.
class Bz2ParallelStreamDecompressor {
public:
    using Sink = Bz2StreamDecompressor::Sink;

    Bz2ParallelStreamDecompressor(Sink sink, std::size_t maxOutput = kBz2NoLimit,
                                  unsigned threads = 2);
    ~Bz2ParallelStreamDecompressor();
    Bz2ParallelStreamDecompressor(const Bz2ParallelStreamDecompressor&) = delete;
    Bz2ParallelStreamDecompressor& operator=(const Bz2ParallelStreamDecompressor&) = delete;

    void feed(std::string_view piece);
    void finish();
    std::uint64_t outputSize() const;

    // Compressed input the decoder holds: never more than maxHeldInput(threads), however the
    // data is cut into pieces. Data with a block marker and no end to its block within the
    // longest block there can be is refused by then, not kept.
    std::size_t heldInput() const;
    static std::size_t maxHeldInput(unsigned threads);

    // Waits until no thread works for this decoder any more and passes on what they decoded,
    // throwing a fault they found as feed() would: for callers that account for the cores
    // they keep busy one call at a time. Leaves no thread working, whether it returns or
    // throws.
    void settle();

private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace lks
