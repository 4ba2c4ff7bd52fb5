#include <algorithm>
#include <climits>

#include <bzlib.h>

#include "codec/bz2_sequential.h"

namespace lks {
namespace {

// Output is handed to the sink in pieces of this size: large enough that writing them costs
// few system calls, small enough to stay in the cache.
constexpr std::size_t kOutputPiece = std::size_t{256} << 10;

} // namespace

struct Bz2StreamCompressor::Stream {
    bz_stream strm{};
    ~Stream() { BZ2_bzCompressEnd(&strm); }
};

Bz2StreamCompressor::Bz2StreamCompressor(Sink sink, int level) : sink_(std::move(sink)) {
    if (level < 1 || level > 9) {
        throw Bz2Error("bzip2 level must be between 1 and 9");
    }
    auto stream = std::make_unique<Stream>();
    if (BZ2_bzCompressInit(&stream->strm, level, 0, 0) != BZ_OK) {
        // Nothing to end: the destructor's call on a stream that never started does nothing.
        throw Bz2Error("bzip2 encoder could not start");
    }
    stream_ = std::move(stream);
    buffer_.resize(kOutputPiece);
}

Bz2StreamCompressor::~Bz2StreamCompressor() = default;

void Bz2StreamCompressor::feed(std::string_view piece) {
    if (finished_) {
        throw Bz2Error("bzip2 stream fed after it was finished");
    }
    while (!piece.empty()) {
        const std::size_t given = std::min<std::size_t>(piece.size(), UINT_MAX);
        run(piece.substr(0, given), BZ_RUN);
        piece.remove_prefix(given);
    }
}

void Bz2StreamCompressor::finish() {
    if (!finished_) {
        run({}, BZ_FINISH);
        finished_ = true;
    }
}

void Bz2StreamCompressor::run(std::string_view piece, int action) {
    bz_stream& strm = stream_->strm;
    strm.next_in = const_cast<char*>(piece.data());
    strm.avail_in = static_cast<unsigned>(piece.size());
    for (;;) {
        strm.next_out = buffer_.data();
        strm.avail_out = static_cast<unsigned>(buffer_.size());
        const int rc = BZ2_bzCompress(&strm, action);
        const std::size_t produced = buffer_.size() - strm.avail_out;
        if (produced > 0) {
            sink_(std::string_view(buffer_.data(), produced));
        }
        if (rc == BZ_STREAM_END) {
            return;
        }
        if (rc != BZ_RUN_OK && rc != BZ_FINISH_OK) {
            throw Bz2Error("bzip2 encoder failed with code " + std::to_string(rc));
        }
        if (action == BZ_RUN && strm.avail_in == 0) {
            return;
        }
    }
}

} // namespace lks
