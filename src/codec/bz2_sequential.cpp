#include "codec/bz2_sequential.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include <bzlib.h>

#include "codec/bz2_decoder.h"
#include "codec/huge_pages.h"

namespace lks {
namespace {

constexpr std::size_t kMaxChunk = UINT_MAX;

// libbz2 asks for its tables afresh for every stream it decodes (3.6 MB at level 9, most of it
// never touched by a small stream), and a patch run decodes thousands of small files: the
// last few blocks freed are kept for the next stream, on whichever thread it runs. The bounds
// hold what stays kept when decoding stops to four level-9 streams' worth (each its state,
// tables and output buffer), about what the C library's own heap keeps after such frees.
constexpr std::size_t kKeptBlocks = 12;
constexpr std::size_t kKeptBytes = std::size_t{16} << 20;
// Each block starts with its size, as libbz2 hands back only the address.
constexpr std::size_t kBlockHeader = alignof(std::max_align_t);

class KeptBlocks {
public:
    // Never destroyed: a stream may be freed late in the process's exit.
    static KeptBlocks& instance() {
        static auto* kept = new KeptBlocks;
        return *kept;
    }

    // The most recently kept block of that size, or none: libbz2 asks for a few sizes only
    // (its state, and the tables of each block size).
    unsigned char* take(std::size_t size) {
        std::lock_guard lock(mutex_);
        for (std::size_t i = count_; i-- > 0;) {
            if (blocks_[i].size == size) {
                unsigned char* raw = blocks_[i].raw;
                std::copy(blocks_.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                          blocks_.begin() + static_cast<std::ptrdiff_t>(count_),
                          blocks_.begin() + static_cast<std::ptrdiff_t>(i));
                --count_;
                bytes_ -= size;
                return raw;
            }
        }
        return nullptr;
    }

    // Keeps a block, freeing the oldest ones to make room.
    void keep(unsigned char* raw, std::size_t size) {
        if (size > kKeptBytes) {
            std::free(raw);
            return;
        }
        std::array<unsigned char*, kKeptBlocks> dropped{};
        std::size_t drop = 0;
        {
            std::lock_guard lock(mutex_);
            std::size_t freed = 0;
            while (count_ - drop == kKeptBlocks || bytes_ - freed + size > kKeptBytes) {
                freed += blocks_[drop].size;
                dropped[drop] = blocks_[drop].raw;
                ++drop;
            }
            std::copy(blocks_.begin() + static_cast<std::ptrdiff_t>(drop),
                      blocks_.begin() + static_cast<std::ptrdiff_t>(count_), blocks_.begin());
            count_ -= drop;
            bytes_ -= freed;
            blocks_[count_++] = {raw, size};
            bytes_ += size;
        }
        for (std::size_t i = 0; i < drop; ++i) {
            std::free(dropped[i]);
        }
    }

private:
    struct Block {
        unsigned char* raw;
        std::size_t size;
    };

    std::mutex mutex_;
    std::array<Block, kKeptBlocks> blocks_{};
    std::size_t count_ = 0;
    std::size_t bytes_ = 0;
};

void* allocBlock(std::size_t bytes) {
    unsigned char* raw = KeptBlocks::instance().take(bytes);
    if (raw == nullptr) {
        raw = static_cast<unsigned char*>(std::malloc(bytes + kBlockHeader));
        if (raw == nullptr) {
            return nullptr;
        }
        std::memcpy(raw, &bytes, sizeof bytes);
    }
    return raw + kBlockHeader;
}

void freeBlock(void* block) {
    if (block == nullptr) {
        return;
    }
    unsigned char* raw = static_cast<unsigned char*>(block) - kBlockHeader;
    std::size_t bytes = 0;
    std::memcpy(&bytes, raw, sizeof bytes);
    KeptBlocks::instance().keep(raw, bytes);
}

void* bzAlloc(void*, int items, int size) {
    if (items < 0 || size < 0) {
        return nullptr;
    }
    return allocBlock(static_cast<std::size_t>(items) * static_cast<std::size_t>(size));
}

void bzFree(void*, void* block) {
    freeBlock(block);
}

[[noreturn]] void throwLimit(std::size_t maxOutput) {
    bz2_detail::throwOutputLimit(maxOutput);
}

// Not a libbz2 code: the data expands beyond the output limit.
constexpr int kBeyondLimit = 1000;

// What a libbz2 code of failure says about the data, `streamsDone` streams into it.
std::string faultText(int rc, std::uint64_t streamsDone) {
    switch (rc) {
    case BZ_DATA_ERROR_MAGIC:
        return streamsDone == 0 ? "data is not bzip2 (no bzip2 stream header)"
                                : "data after the end of a bzip2 stream is not a bzip2 stream";
    case BZ_DATA_ERROR:
        return "bzip2 data is corrupted (block or checksum error)";
    case BZ_MEM_ERROR:
        return "out of memory while decompressing bzip2 data";
    default:
        return "bzip2 decoder failed with code " + std::to_string(rc);
    }
}

// One decoder that walks through concatenated streams. It reports every fault as a
// Bz2Error whose text says what is wrong with the data, not which call failed.
class Inflater {
public:
    Inflater() = default;
    ~Inflater() { close(); }
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;

    bool inStream() const { return open_; }
    std::uint64_t streamsDone() const { return streamsDone_; }
    // For a decoder that takes over at a stream boundary: faults name the data as it would
    // have been named had this decoder seen the streams before.
    void assumeStreamsDone(std::uint64_t streams) { streamsDone_ = streams; }

    // Decompresses from in (advancing it) into out (advancing it). Returns when the input
    // is used up, the output is full, or a stream ended.
    void step(std::string_view& in, char*& out, std::size_t& outRoom) {
        const int rc = tryStep(in, out, outRoom);
        if (rc != BZ_OK) {
            throw Bz2Error(faultText(rc, streamsDone_));
        }
    }

    // As step(), but a fault in the data comes back as libbz2's code instead of a throw
    // (BZ_OK when there is none).
    int tryStep(std::string_view& in, char*& out, std::size_t& outRoom) {
        if (!open_) {
            std::memset(&strm_, 0, sizeof strm_);
            strm_.bzalloc = bzAlloc;
            strm_.bzfree = bzFree;
            const int rc = BZ2_bzDecompressInit(&strm_, 0, 0);
            if (rc != BZ_OK) {
                throw Bz2Error(rc == BZ_MEM_ERROR ? "out of memory while decompressing bzip2 data"
                                                  : "bzip2 decoder could not start");
            }
            open_ = true;
        }
        const std::size_t inGiven = std::min(in.size(), kMaxChunk);
        const std::size_t outGiven = std::min(outRoom, kMaxChunk);
        strm_.next_in = const_cast<char*>(in.data());
        strm_.avail_in = static_cast<unsigned>(inGiven);
        strm_.next_out = out;
        strm_.avail_out = static_cast<unsigned>(outGiven);
        const int rc = BZ2_bzDecompress(&strm_);
        const std::size_t consumed = inGiven - strm_.avail_in;
        const std::size_t produced = outGiven - strm_.avail_out;
        in.remove_prefix(consumed);
        out += produced;
        outRoom -= produced;
        if (rc == BZ_STREAM_END) {
            close();
            ++streamsDone_;
            return BZ_OK;
        }
        return rc;
    }

    // At the output limit: asks for one byte more without input, and throws the limit's
    // error if one comes. A fault libbz2 finds before that byte is thrown as that fault, as it
    // would have been with room to spare: where a decoder's output steps end does not change
    // what it reports. Output ends within a block, and libbz2 finds most faults only at a
    // block's end (its checksum covers all of its output); knowing whether the block in front
    // is corrupt would mean decoding up to tens of megabytes past the limit, the expansion
    // the limit is there to refuse, so a corrupt block that passes it is refused by the limit.
    void refuseBeyond(std::size_t maxOutput) {
        const int rc = tryRefuseBeyond();
        if (rc == kBeyondLimit) {
            throwLimit(maxOutput);
        }
        if (rc != BZ_OK) {
            throw Bz2Error(faultText(rc, streamsDone_));
        }
    }

    // As refuseBeyond(), giving kBeyondLimit or libbz2's code of the fault instead of a throw.
    int tryRefuseBeyond() {
        if (!open_) {
            return BZ_OK;
        }
        std::string_view none;
        char more = 0;
        char* cursor = &more;
        std::size_t room = 1;
        const int rc = tryStep(none, cursor, room);
        return rc != BZ_OK ? rc : room == 0 ? kBeyondLimit : BZ_OK;
    }

    // After the input ran out: it must have ended exactly with a whole stream.
    void checkComplete() const {
        if (open_) {
            throw Bz2Error("bzip2 data is truncated (a stream does not end)");
        }
        if (streamsDone_ == 0) {
            throw Bz2Error("bzip2 data is empty");
        }
    }

private:
    void close() {
        if (open_) {
            BZ2_bzDecompressEnd(&strm_);
            open_ = false;
        }
    }

    bz_stream strm_{};
    bool open_ = false;
    std::uint64_t streamsDone_ = 0;
};

// Output buffers of the stream decoders, from the kept blocks and left uncleared: only bytes
// the decoder wrote are passed on, and getting and clearing a quarter mebibyte for every
// decoder costs more than decoding a small piece of data.
class OutputBuffer {
public:
    static constexpr std::size_t kSize = 256 * 1024;

    OutputBuffer() : data_(static_cast<char*>(allocBlock(kSize))) {
        if (data_ == nullptr) {
            throw std::bad_alloc();
        }
    }
    ~OutputBuffer() { freeBlock(data_); }
    OutputBuffer(const OutputBuffer&) = delete;
    OutputBuffer& operator=(const OutputBuffer&) = delete;

    char* data() const { return data_; }

private:
    char* data_;
};

// Decodes `in` as far as it goes, handing the output to `take` piece by piece, with at most
// `allowed` bytes of output in all (`produced` so far); at that point, refuseBeyond decides.
template <class Take>
void decodeWithin(Inflater& inflater, std::string_view& in, const OutputBuffer& buffer,
                  std::uint64_t& produced, std::uint64_t allowed, std::size_t maxOutput,
                  Take&& take) {
    while (!in.empty() || inflater.inStream()) {
        const auto room = static_cast<std::size_t>(
            std::min<std::uint64_t>(OutputBuffer::kSize, allowed - produced));
        char* cursor = buffer.data();
        std::size_t left = room;
        inflater.step(in, cursor, left);
        produced += room - left;
        if (left != room) {
            take(std::string_view(buffer.data(), room - left));
        }
        const bool atLimit = produced == allowed;
        if (atLimit) {
            inflater.refuseBeyond(maxOutput);
        }
        // Room left with the input used up: the decoder waits for more.
        if (in.empty() && (left != 0 || atLimit)) {
            break;
        }
    }
}

} // namespace

void bz2_detail::throwOutputLimit(std::size_t maxOutput) {
    throw Bz2Error("bzip2 data expands beyond the allowed " + std::to_string(maxOutput) + " bytes");
}

namespace bz2_detail {

std::optional<std::string> tryDecompressOwn(std::string_view compressed, std::size_t maxOutput) {
    std::string out;
    std::uint64_t streamsDone = 0;
    const Bz2Fault fault = decodeStreams(compressed, 0, maxOutput, out, streamsDone);
    if (fault == Bz2Fault::Randomised) {
        std::string().swap(out);
        return tryDecompress(compressed, maxOutput);
    }
    if (fault != Bz2Fault::None) {
        return std::nullopt;
    }
    return out;
}

std::string decompressOwn(std::string_view compressed, std::size_t sizeHint,
                          std::size_t maxOutput) {
    std::string out;
    std::uint64_t streamsDone = 0;
    const Bz2Fault fault = decodeStreams(compressed, sizeHint, maxOutput, out, streamsDone);
    switch (fault) {
    case Bz2Fault::None:
        return out;
    case Bz2Fault::Randomised:
        std::string().swap(out);
        return decompressSequential(compressed, sizeHint, maxOutput);
    case Bz2Fault::BeyondLimit:
        throwOutputLimit(maxOutput);
    default:
        throw Bz2Error(faultTextOf(fault, streamsDone));
    }
}

} // namespace bz2_detail

namespace {

// Decodes whole streams into one buffer, as far as the data allows, without throwing for what
// is wrong with the data: the output so far, and in `fault` a libbz2 code, kBeyondLimit, or
// BZ_OK when nothing was found wrong.
std::string decodeWhole(std::string_view compressed, std::size_t sizeHint, std::size_t maxOutput,
                        Inflater& inflater, int& fault) {
    std::size_t initial = sizeHint != 0 ? sizeHint : compressed.size() * 4;
    initial = std::clamp<std::size_t>(initial, 1, std::max<std::size_t>(maxOutput, 1));

    std::string out;
    reserveLarge(out, initial);
    out.resize(initial);
    std::size_t used = 0;
    while (!compressed.empty() || inflater.inStream()) {
        if (used == out.size() && used < maxOutput) {
            const std::size_t grown = out.size() > maxOutput / 2
                                          ? maxOutput
                                          : std::max<std::size_t>(out.size() * 2, 65536);
            std::string larger;
            reserveLarge(larger, std::min(grown, maxOutput));
            larger.assign(out, 0, used);
            larger.resize(std::min(grown, maxOutput));
            out.swap(larger);
        }
        char* cursor = out.data() + used;
        std::size_t room = std::min(out.size(), maxOutput) - used;
        const std::size_t roomBefore = room;
        fault = inflater.tryStep(compressed, cursor, room);
        used += roomBefore - room;
        const bool atLimit = used == maxOutput;
        if (fault == BZ_OK && atLimit) {
            fault = inflater.tryRefuseBeyond();
        }
        if (fault != BZ_OK) {
            break;
        }
        // A decoder that still has room and input gone wants bytes that never come.
        if (compressed.empty() && inflater.inStream() && (room != 0 || atLimit)) {
            break;
        }
    }
    out.resize(used);
    if (out.capacity() - used > used / 2 + (1u << 20)) {
        out.shrink_to_fit();
    }
    return out;
}

} // namespace

std::string bz2_detail::decompressSequential(std::string_view compressed, std::size_t sizeHint,
                                             std::size_t maxOutput) {
    Inflater inflater;
    int fault = BZ_OK;
    std::string out = decodeWhole(compressed, sizeHint, maxOutput, inflater, fault);
    if (fault == kBeyondLimit) {
        throwOutputLimit(maxOutput);
    }
    if (fault != BZ_OK) {
        throw Bz2Error(faultText(fault, inflater.streamsDone()));
    }
    inflater.checkComplete();
    return out;
}

std::optional<std::string> bz2_detail::tryDecompress(std::string_view compressed,
                                                     std::size_t maxOutput) {
    Inflater inflater;
    int fault = BZ_OK;
    std::string out = decodeWhole(compressed, 0, maxOutput, inflater, fault);
    if (fault != BZ_OK || inflater.inStream() || inflater.streamsDone() == 0) {
        return std::nullopt;
    }
    return out;
}

std::uint64_t bz2_detail::decodeForFaults(std::string_view compressed, std::size_t uncounted,
                                          std::uint64_t room, std::size_t maxOutput) {
    const std::uint64_t allowed = room > kBz2NoLimit - uncounted ? kBz2NoLimit : room + uncounted;
    Inflater inflater;
    const OutputBuffer scratch;
    std::uint64_t produced = 0;
    decodeWithin(inflater, compressed, scratch, produced, allowed, maxOutput,
                 [](std::string_view) {});
    return produced;
}

std::string bz2Compress(std::string_view data, int level) {
    if (level < 1 || level > 9) {
        throw Bz2Error("bzip2 level must be between 1 and 9");
    }
    bz_stream strm{};
    if (BZ2_bzCompressInit(&strm, level, 0, 0) != BZ_OK) {
        throw Bz2Error("bzip2 encoder could not start");
    }
    struct Guard {
        bz_stream* s;
        ~Guard() { BZ2_bzCompressEnd(s); }
    } guard{&strm};

    std::string out;
    out.resize(data.size() + data.size() / 100 + 600);
    std::size_t used = 0;
    for (;;) {
        if (used == out.size()) {
            out.resize(out.size() + out.size() / 2 + 4096);
        }
        const std::size_t inGiven = std::min(data.size(), kMaxChunk);
        const std::size_t outGiven = std::min(out.size() - used, kMaxChunk);
        const bool last = inGiven == data.size();
        strm.next_in = const_cast<char*>(data.data());
        strm.avail_in = static_cast<unsigned>(inGiven);
        strm.next_out = out.data() + used;
        strm.avail_out = static_cast<unsigned>(outGiven);
        const int rc = BZ2_bzCompress(&strm, last ? BZ_FINISH : BZ_RUN);
        data.remove_prefix(inGiven - strm.avail_in);
        used += outGiven - strm.avail_out;
        if (rc == BZ_STREAM_END) {
            break;
        }
        if (rc != BZ_RUN_OK && rc != BZ_FINISH_OK) {
            throw Bz2Error("bzip2 encoder failed with code " + std::to_string(rc));
        }
    }
    out.resize(used);
    return out;
}

namespace {

using bz2_detail::Bz2BlockCursor;
using bz2_detail::Bz2Fault;

constexpr const char* kTruncatedText = "bzip2 data is truncated (a stream does not end)";

[[noreturn]] void throwFault(Bz2Fault fault, std::uint64_t streamsDone, std::size_t maxOutput) {
    if (fault == Bz2Fault::BeyondLimit) {
        throwLimit(maxOutput);
    }
    throw Bz2Error(bz2_detail::faultTextOf(fault, streamsDone));
}

// Decodes a randomised block, given as a stream of its own, with libbz2.
void decodeRandomisedBlock(Bz2BlockCursor& cursor, const OutputBuffer& buffer,
                           std::uint64_t& produced, std::size_t maxOutput,
                           const Bz2StreamDecompressor::Sink& sink) {
    const std::string alone = cursor.randomisedBlockStream();
    std::string_view in = alone;
    Inflater inflater;
    decodeWithin(inflater, in, buffer, produced, maxOutput, maxOutput, sink);
    cursor.blockDecodedElsewhere();
}

} // namespace

struct Bz2StreamDecompressor::Stream {
    Bz2BlockCursor cursor{true};
    std::string blockOutput;
    // The last byte of a block was the first past the limit: what follows in the input at hand
    // decides the fault.
    bool pastLimit = false;
    std::unique_ptr<OutputBuffer> libbz2Output; // for randomised blocks, made when one comes
};

Bz2StreamDecompressor::Bz2StreamDecompressor(Sink sink, std::size_t maxOutput)
    : stream_(std::make_unique<Stream>()), sink_(std::move(sink)), maxOutput_(maxOutput) {}

Bz2StreamDecompressor::~Bz2StreamDecompressor() = default;

void Bz2StreamDecompressor::feed(std::string_view piece) {
    Stream& s = *stream_;
    s.cursor.supply(piece);
    for (;;) {
        switch (s.cursor.next()) {
        case Bz2BlockCursor::Event::NeedInput:
            // Past the limit, libbz2 reads on only over the input it holds.
            if (s.pastLimit) {
                throwLimit(maxOutput_);
            }
            return;
        case Bz2BlockCursor::Event::Fault:
            throwFault(s.cursor.fault(), s.cursor.streamsDone(), maxOutput_);
        case Bz2BlockCursor::Event::StreamEnd:
            if (s.pastLimit) {
                throwLimit(maxOutput_);
            }
            break;
        case Bz2BlockCursor::Event::Block:
            if (s.pastLimit) {
                throwLimit(maxOutput_);
            }
            passBlockOn();
            break;
        }
    }
}

void Bz2StreamDecompressor::passBlockOn() {
    Stream& s = *stream_;
    if (s.cursor.blockRandomised()) {
        if (!s.libbz2Output) {
            s.libbz2Output = std::make_unique<OutputBuffer>();
        }
        decodeRandomisedBlock(s.cursor, *s.libbz2Output, produced_, maxOutput_, sink_);
        return;
    }
    const auto room =
        static_cast<std::size_t>(maxOutput_ - std::min<std::uint64_t>(produced_, maxOutput_));
    const Bz2Fault fault = s.cursor.writeBlock(s.blockOutput, room, s.pastLimit);
    if (!s.blockOutput.empty()) {
        produced_ += s.blockOutput.size();
        sink_(s.blockOutput);
    }
    if (fault != Bz2Fault::None && !s.pastLimit) {
        throwFault(fault, s.cursor.streamsDone(), maxOutput_);
    }
}

static_assert(bz2_detail::kMaxKeptBlockInput + 8 <= Bz2StreamDecompressor::kMaxHeldInput);

std::size_t Bz2StreamDecompressor::heldInput() const {
    return stream_->cursor.heldInput();
}

void Bz2StreamDecompressor::assumeOutput(std::uint64_t produced) {
    produced_ = produced;
}

void Bz2StreamDecompressor::assumeStreamsDone(std::uint64_t streams) {
    stream_->cursor.assumeStreamsDone(streams);
}

void Bz2StreamDecompressor::finish() {
    if (stream_->cursor.inStream()) {
        throw Bz2Error(kTruncatedText);
    }
    if (stream_->cursor.streamsDone() == 0) {
        throw Bz2Error("bzip2 data is empty");
    }
}

namespace {

// The reader over libbz2, from the start of a stream on.
void readWithLibbz2(Inflater& inflater, std::string_view& input, char* out, std::size_t size) {
    while (size != 0) {
        if (input.empty() && !inflater.inStream()) {
            throw Bz2Error(inflater.streamsDone() == 0 ? "bzip2 data is empty"
                                                       : "bzip2 data ends early");
        }
        const std::size_t before = size;
        const std::size_t inputBefore = input.size();
        inflater.step(input, out, size);
        if (size == before && input.size() == inputBefore && inflater.inStream()) {
            throw Bz2Error(kTruncatedText);
        }
    }
}

void finishWithLibbz2(Inflater& inflater, std::string_view& input) {
    while (!input.empty() || inflater.inStream()) {
        char scratch = 0;
        char* cursor = &scratch;
        std::size_t room = 1;
        const std::size_t inputBefore = input.size();
        inflater.step(input, cursor, room);
        if (room == 0) {
            throw Bz2Error("bzip2 data holds more than expected");
        }
        if (input.size() == inputBefore && inflater.inStream()) {
            break;
        }
    }
    inflater.checkComplete();
}

} // namespace

// The most of a block's output the reader holds. A block of 900 kB without long runs makes no
// more; one made mostly of runs makes up to 46 MB, three readers to a patch.
constexpr std::size_t kReaderBlockBound = std::size_t{2} << 20;

// libbz2 reads on as far as its output goes: the fault of a block shows with its last byte, and
// once that is given, the next block's coded part is read in the same step. The reader does
// the same a block at a time.
struct Bz2Reader::Stream {
    Bz2BlockCursor cursor{false};
    std::string block;         // the output of the block being read out
    std::size_t blockRead = 0; // how much of it was given
    Bz2Fault blockFault = Bz2Fault::None;
    std::uint64_t streamStart = 0;  // where the stream being read starts in the input
    std::uint64_t streamOutput = 0; // its output so far
    // From a randomised block on, libbz2 reads from the start of its stream.
    std::unique_ptr<Inflater> libbz2;
    std::string_view libbz2Input;
};

Bz2Reader::Bz2Reader(std::string_view compressed)
    : stream_(std::make_unique<Stream>()), input_(compressed) {
    stream_->cursor.supply(compressed);
}

Bz2Reader::~Bz2Reader() = default;

void Bz2Reader::read(char* out, std::size_t size) {
    Stream& s = *stream_;
    while (size != 0 && !s.libbz2) {
        if (s.blockRead == s.block.size()) {
            readOn(true);
            continue;
        }
        const std::size_t n = std::min(size, s.block.size() - s.blockRead);
        std::memcpy(out, s.block.data() + s.blockRead, n);
        s.blockRead += n;
        out += n;
        size -= n;
        if (s.blockRead == s.block.size()) {
            if (s.blockFault != Bz2Fault::None) {
                throwFault(s.blockFault, s.cursor.streamsDone(), kBz2NoLimit);
            }
            readOn(false);
        }
    }
    if (s.libbz2) {
        readWithLibbz2(*s.libbz2, s.libbz2Input, out, size);
    }
}

Bz2BlockCursor::Event Bz2Reader::nextEvent() {
    Stream& s = *stream_;
    const Bz2BlockCursor::Event event = s.cursor.next();
    if (event == Bz2BlockCursor::Event::StreamEnd) {
        s.streamStart = s.cursor.bytesUsed();
        s.streamOutput = 0;
    } else if (event == Bz2BlockCursor::Event::Fault) {
        if (s.cursor.fault() != Bz2Fault::Randomised) {
            throwFault(s.cursor.fault(), s.cursor.streamsDone(), kBz2NoLimit);
        }
        handOverToLibbz2();
    }
    return event;
}

void Bz2Reader::readOn(bool outputWanted) {
    Stream& s = *stream_;
    switch (nextEvent()) {
    case Bz2BlockCursor::Event::NeedInput:
        if (!outputWanted) {
            return;
        }
        if (s.cursor.inStream()) {
            throw Bz2Error(kTruncatedText);
        }
        throw Bz2Error(s.cursor.streamsDone() == 0 ? "bzip2 data is empty"
                                                   : "bzip2 data ends early");
    case Bz2BlockCursor::Event::Fault:
    case Bz2BlockCursor::Event::StreamEnd:
        return;
    case Bz2BlockCursor::Event::Block: {
        bool lastByteChecked = false;
        s.blockFault = s.cursor.writeBlock(s.block, kReaderBlockBound, lastByteChecked);
        if (s.blockFault != Bz2Fault::None || s.block.size() >= kReaderBlockBound) {
            // A block of long runs (a patch's diff block of zeros) makes up to 46 MB: libbz2,
            // which gives out its output as it goes, reads such a stream on in bounded memory.
            // A block with a fault goes to it too, which then gives out the same bytes before
            // the same refusal.
            s.blockFault = Bz2Fault::None;
            handOverToLibbz2();
            return;
        }
        s.blockRead = 0;
        s.streamOutput += s.block.size();
        return;
    }
    }
}

// libbz2 takes over from the start of the stream being read, its output up to here dropped.
void Bz2Reader::handOverToLibbz2() {
    Stream& s = *stream_;
    s.libbz2 = std::make_unique<Inflater>();
    s.libbz2->assumeStreamsDone(s.cursor.streamsDone());
    s.libbz2Input = input_.substr(static_cast<std::size_t>(s.streamStart));
    std::string dropped(static_cast<std::size_t>(std::min<std::uint64_t>(s.streamOutput, 1 << 20)),
                        '\0');
    for (std::uint64_t left = s.streamOutput; left != 0;) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, dropped.size()));
        readWithLibbz2(*s.libbz2, s.libbz2Input, dropped.data(), n);
        left -= n;
    }
    std::string().swap(s.block);
    s.blockRead = 0;
}

void Bz2Reader::finish() {
    Stream& s = *stream_;
    while (!s.libbz2) {
        if (s.blockRead != s.block.size()) {
            throw Bz2Error("bzip2 data holds more than expected");
        }
        switch (nextEvent()) {
        case Bz2BlockCursor::Event::NeedInput:
            if (s.cursor.inStream()) {
                throw Bz2Error(kTruncatedText);
            }
            if (s.cursor.streamsDone() == 0) {
                throw Bz2Error("bzip2 data is empty");
            }
            return;
        case Bz2BlockCursor::Event::Fault:
        case Bz2BlockCursor::Event::StreamEnd:
            break;
        case Bz2BlockCursor::Event::Block:
            // More data than expected, unless the block fails before its first byte as libbz2
            // reads it: libbz2 has the last word, with the same text as the reader over it.
            handOverToLibbz2();
            break;
        }
    }
    finishWithLibbz2(*s.libbz2, s.libbz2Input);
}

} // namespace lks
