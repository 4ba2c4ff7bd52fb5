#pragma once
// bzip2 on one thread: compression over libbz2, and the decoders that work as data arrives,
// on our own decoder (codec/bz2_decoder.h) with libbz2 for blocks in the old randomised form;
// codec/bz2.h is the entry that decodes whole buffers.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "codec/bz2_decoder.h"

namespace lks {

class Bz2Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

inline constexpr std::size_t kBz2NoLimit = std::numeric_limits<std::size_t>::max();

// One bzip2 stream; level 9 gives the same bytes as `bzip2 -9`.
std::string bz2Compress(std::string_view data, int level = 9);

// Decompresses data while it arrives: pieces go in through feed(), decompressed bytes go
// out to the sink a block at a time. finish() checks that the data ended with a whole
// stream. Throws Bz2Error as bz2Decompress does, at the first piece that shows the fault; a
// block refused for its checksum is passed on before the refusal. Every bit is read once,
// however small the pieces.
class Bz2StreamDecompressor {
public:
    using Sink = std::function<void(std::string_view piece)>;

    explicit Bz2StreamDecompressor(Sink sink, std::size_t maxOutput = kBz2NoLimit);
    ~Bz2StreamDecompressor();
    Bz2StreamDecompressor(const Bz2StreamDecompressor&) = delete;
    Bz2StreamDecompressor& operator=(const Bz2StreamDecompressor&) = delete;

    void feed(std::string_view piece);
    void finish();
    std::uint64_t outputSize() const { return produced_; }

    // Compressed input the decoder holds between pieces: a few bits of a field not yet whole,
    // or the input of a block in the old randomised form, which goes to libbz2 whole; a
    // randomised block longer than any encoder makes is refused before it passes this bound.
    std::size_t heldInput() const;
    static constexpr std::size_t kMaxHeldInput = (std::size_t{3} << 20) + 8;

private:
    friend class Bz2ParallelStreamDecompressor;
    // Taking over after `streams` whole streams decoded elsewhere.
    void assumeStreamsDone(std::uint64_t streams);
    // Taking over after `produced` bytes of output given out elsewhere, which count against
    // the limit.
    void assumeOutput(std::uint64_t produced);

    // Hands the block the decoder just read to the sink.
    void passBlockOn();

    struct Stream;
    std::unique_ptr<Stream> stream_;
    Sink sink_;
    std::size_t maxOutput_;
    std::uint64_t produced_ = 0;
    std::uint64_t streamsDone_ = 0;
};

// Pulls decompressed bytes on demand, straight into the caller's memory: read() fills
// exactly the bytes asked for, finish() checks that the data ends there with a whole
// stream. Throws Bz2Error for data that is not whole streams or ends early.
class Bz2Reader {
public:
    // The data is not copied: it must outlive the reader.
    explicit Bz2Reader(std::string_view compressed);
    explicit Bz2Reader(std::string&&) = delete;
    ~Bz2Reader();
    Bz2Reader(const Bz2Reader&) = delete;
    Bz2Reader& operator=(const Bz2Reader&) = delete;

    void read(char* out, std::size_t size);
    void finish();

private:
    // Decodes on to the next block or a stream's end, throwing the faults found on the way.
    // With `outputWanted`, the data running out is a fault too.
    void readOn(bool outputWanted);
    // The decoder's next step, with what every step of the reader does about it: a stream's
    // end marks where the next starts; a fault is thrown, except a randomised block's, which
    // hands the rest to libbz2 (and comes back as the event Fault).
    bz2_detail::Bz2BlockCursor::Event nextEvent();
    void handOverToLibbz2();

    struct Stream;
    std::unique_ptr<Stream> stream_;
    std::string_view input_;
};

// Compresses data while it is produced: pieces go in through feed(), compressed bytes go out
// to the sink as they are produced, and finish() ends the stream. One bzip2 stream, the same
// bytes as bz2Compress (and `bzip2 -9` at level 9) however the data is cut into pieces; the
// memory used does not grow with the data. Throws Bz2Error when the encoder fails.
class Bz2StreamCompressor {
public:
    using Sink = std::function<void(std::string_view piece)>;

    explicit Bz2StreamCompressor(Sink sink, int level = 9);
    ~Bz2StreamCompressor();
    Bz2StreamCompressor(const Bz2StreamCompressor&) = delete;
    Bz2StreamCompressor& operator=(const Bz2StreamCompressor&) = delete;

    void feed(std::string_view piece);
    void finish();

private:
    struct Stream;
    void run(std::string_view piece, int action);

    std::unique_ptr<Stream> stream_;
    Sink sink_;
    std::string buffer_;
    bool finished_ = false;
};

namespace bz2_detail {
// The plain one-thread decoder behind bz2Decompress.
std::string decompressSequential(std::string_view compressed, std::size_t sizeHint,
                                 std::size_t maxOutput);
// decompressSequential for guesses about the data, most of which fail on damaged or hostile
// data: nothing instead of a throw for a fault in the data or output beyond maxOutput, since
// throwing for each guess costs more than the decode.
std::optional<std::string> tryDecompress(std::string_view compressed, std::size_t maxOutput);
// Throws the Bz2Error of data that expands beyond maxOutput bytes.
[[noreturn]] void throwOutputLimit(std::size_t maxOutput);
// The whole-buffer decode with our decoder (codec/bz2_decoder.h), randomised blocks left to
// libbz2: throws Bz2Error as decompressSequential does.
std::string decompressOwn(std::string_view compressed, std::size_t sizeHint, std::size_t maxOutput);
// tryDecompress with our decoder: nothing for data with a fault or output beyond maxOutput.
std::optional<std::string> tryDecompressOwn(std::string_view compressed, std::size_t maxOutput);
// Decodes data as the stream decoder does, output dropped, and throws the fault it finds with
// the stream decoder's text; when the data runs out first, returns the output's size. `room`
// is the output still allowed under the limit `maxOutput`; the first `uncounted` bytes of
// output do not count.
std::uint64_t decodeForFaults(std::string_view compressed, std::size_t uncounted,
                              std::uint64_t room, std::size_t maxOutput);
} // namespace bz2_detail

} // namespace lks
