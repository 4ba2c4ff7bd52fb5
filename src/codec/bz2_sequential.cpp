#include "codec/bz2_sequential.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include <bzlib.h>

#include "codec/huge_pages.h"

namespace lks {
namespace {

constexpr std::size_t kMaxChunk = UINT_MAX;

[[noreturn]] void throwLimit(std::size_t maxOutput) {
    bz2_detail::throwOutputLimit(maxOutput);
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
        if (!open_) {
            std::memset(&strm_, 0, sizeof strm_);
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
        switch (rc) {
        case BZ_OK:
            return;
        case BZ_STREAM_END:
            close();
            ++streamsDone_;
            return;
        case BZ_DATA_ERROR_MAGIC:
            throw Bz2Error(streamsDone_ == 0
                               ? "data is not bzip2 (no bzip2 stream header)"
                               : "data after the end of a bzip2 stream is not a bzip2 stream");
        case BZ_DATA_ERROR:
            throw Bz2Error("bzip2 data is corrupted (block or checksum error)");
        case BZ_MEM_ERROR:
            throw Bz2Error("out of memory while decompressing bzip2 data");
        default:
            throw Bz2Error("bzip2 decoder failed with code " + std::to_string(rc));
        }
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

} // namespace

void bz2_detail::throwOutputLimit(std::size_t maxOutput) {
    throw Bz2Error("bzip2 data expands beyond the allowed " + std::to_string(maxOutput) + " bytes");
}

std::string bz2_detail::decompressSequential(std::string_view compressed, std::size_t sizeHint,
                                             std::size_t maxOutput) {
    // One byte beyond the limit is room enough to notice that the limit is passed.
    const std::size_t ceiling = maxOutput == kBz2NoLimit ? maxOutput : maxOutput + 1;
    std::size_t initial = sizeHint != 0 ? sizeHint : compressed.size() * 4;
    initial = std::clamp<std::size_t>(initial, 1, ceiling);

    std::string out;
    reserveLarge(out, initial);
    out.resize(initial);
    std::size_t used = 0;
    Inflater inflater;
    while (!compressed.empty() || inflater.inStream()) {
        if (used == out.size()) {
            if (out.size() == ceiling) {
                throwLimit(maxOutput);
            }
            const std::size_t grown =
                out.size() > ceiling / 2 ? ceiling : std::max<std::size_t>(out.size() * 2, 65536);
            std::string larger;
            reserveLarge(larger, std::min(grown, ceiling));
            larger.assign(out, 0, used);
            larger.resize(std::min(grown, ceiling));
            out.swap(larger);
        }
        char* cursor = out.data() + used;
        std::size_t room = out.size() - used;
        const std::size_t roomBefore = room;
        inflater.step(compressed, cursor, room);
        used += roomBefore - room;
        if (used > maxOutput) {
            throwLimit(maxOutput);
        }
        // A decoder that still has room and input gone wants bytes that never come.
        if (compressed.empty() && inflater.inStream() && room != 0) {
            break;
        }
    }
    inflater.checkComplete();
    out.resize(used);
    if (out.capacity() - used > used / 2 + (1u << 20)) {
        out.shrink_to_fit();
    }
    return out;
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

struct Bz2StreamDecompressor::Stream {
    Inflater inflater;
};

Bz2StreamDecompressor::Bz2StreamDecompressor(Sink sink, std::size_t maxOutput)
    : stream_(std::make_unique<Stream>()), sink_(std::move(sink)), maxOutput_(maxOutput) {
    buffer_ = std::make_unique_for_overwrite<char[]>(kBufferSize);
}

Bz2StreamDecompressor::~Bz2StreamDecompressor() = default;

void Bz2StreamDecompressor::feed(std::string_view piece) {
    while (!piece.empty() || stream_->inflater.inStream()) {
        char* cursor = buffer_.get();
        std::size_t room = kBufferSize;
        stream_->inflater.step(piece, cursor, room);
        const std::size_t produced = kBufferSize - room;
        if (produced > maxOutput_ - std::min<std::uint64_t>(produced_, maxOutput_)) {
            throwLimit(maxOutput_);
        }
        produced_ += produced;
        if (produced != 0) {
            sink_(std::string_view(buffer_.get(), produced));
        }
        // Room left with the piece used up: the decoder waits for the next piece.
        if (piece.empty() && room != 0) {
            break;
        }
    }
}

void Bz2StreamDecompressor::assumeStreamsDone(std::uint64_t streams) {
    stream_->inflater.assumeStreamsDone(streams);
}

void Bz2StreamDecompressor::finish() {
    stream_->inflater.checkComplete();
}

struct Bz2Reader::Stream {
    Inflater inflater;
};

Bz2Reader::Bz2Reader(std::string_view compressed)
    : stream_(std::make_unique<Stream>()), input_(compressed) {}

Bz2Reader::~Bz2Reader() = default;

void Bz2Reader::read(char* out, std::size_t size) {
    while (size != 0) {
        if (input_.empty() && !stream_->inflater.inStream()) {
            throw Bz2Error(stream_->inflater.streamsDone() == 0 ? "bzip2 data is empty"
                                                                : "bzip2 data ends early");
        }
        const std::size_t before = size;
        const std::size_t inputBefore = input_.size();
        stream_->inflater.step(input_, out, size);
        if (size == before && input_.size() == inputBefore && stream_->inflater.inStream()) {
            throw Bz2Error("bzip2 data is truncated (a stream does not end)");
        }
    }
}

void Bz2Reader::finish() {
    while (!input_.empty() || stream_->inflater.inStream()) {
        char scratch = 0;
        char* cursor = &scratch;
        std::size_t room = 1;
        const std::size_t inputBefore = input_.size();
        stream_->inflater.step(input_, cursor, room);
        if (room == 0) {
            throw Bz2Error("bzip2 data holds more than expected");
        }
        if (input_.size() == inputBefore && stream_->inflater.inStream()) {
            break;
        }
    }
    stream_->inflater.checkComplete();
}

} // namespace lks
