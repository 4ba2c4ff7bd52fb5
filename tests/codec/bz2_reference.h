/*
 * Provides the reference behaviour that the bzip2 decoders are compared against in tests.
 * libbz2Error runs decompressSequential over a whole buffer and returns its error text, or nothing
 * if it accepts the data. Libbz2Reader drives libbz2's streaming API itself: read() keeps calling
 * step() until the requested bytes are filled, and finish() probes for extra output. step() opens
 * a fresh bz_stream at the start of each concatenated stream and closes it at BZ_STREAM_END.
 * streams_ counts the streams completed so far, and the error texts depend on it.
 */
#pragma once
// libbz2 as the reference our bzip2 decoders are checked against.

#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include <bzlib.h>

#include "codec/bz2_decoder.h"
#include "codec/bz2_sequential.h"

namespace lks::test {

// The text of the fault the whole-buffer decoder over libbz2 finds, if any.
inline std::optional<std::string> libbz2Error(std::string_view data, std::size_t limit) {
    // Only Bz2Error is turned into text; any other exception passes through to the caller.
    try {
        bz2_detail::decompressSequential(data, 0, limit);
    } catch (const Bz2Error& e) {
        return e.what();
    }
    return std::nullopt;
}

// The reader as it was over libbz2: read() steps libbz2 until the bytes asked are out,
// finish() asks for one byte more.
class Libbz2Reader {
public:
    explicit Libbz2Reader(std::string_view data) : in_(data) {}
    ~Libbz2Reader() { close(); }
    Libbz2Reader(const Libbz2Reader&) = delete;
    Libbz2Reader& operator=(const Libbz2Reader&) = delete;

    void read(char* out, std::size_t size) {
        while (size != 0) {
            if (in_.empty() && !open_) {
                // With no stream open and no input left, the text depends on whether any stream
                // has already ended: none gives the empty text, one or more gives the early-end
                // text.
                throw Bz2Error(streams_ == 0 ? "bzip2 data is empty" : "bzip2 data ends early");
            }
            const std::size_t before = size;
            const std::size_t inBefore = in_.size();
            step(out, size);
            // If a call writes nothing and consumes nothing while a stream is open, the input has
            // run out inside that stream; without this check the loop would never end.
            if (size == before && in_.size() == inBefore && open_) {
                throw Bz2Error("bzip2 data is truncated (a stream does not end)");
            }
        }
    }

    // Each round asks libbz2 for one byte into scratch. Getting that byte means the data decodes
    // past what the caller read. The loop stops once the input is used up and no stream is open,
    // or when an open stream makes no progress.
    void finish() {
        while (!in_.empty() || open_) {
            char scratch = 0;
            char* cursor = &scratch;
            std::size_t room = 1;
            const std::size_t inBefore = in_.size();
            step(cursor, room);
            if (room == 0) {
                throw Bz2Error("bzip2 data holds more than expected");
            }
            if (in_.size() == inBefore && open_) {
                break;
            }
        }
        if (open_) {
            throw Bz2Error("bzip2 data is truncated (a stream does not end)");
        }
        if (streams_ == 0) {
            throw Bz2Error("bzip2 data is empty");
        }
    }

private:
    // The caller's pointer and room move forward by the bytes written. For example, room 100 with
    // avail_out 40 after the call gives out += 60 and room = 40. in_ loses the bytes libbz2
    // consumed.
    void step(char*& out, std::size_t& room) {
        if (!open_) {
            strm_ = bz_stream{};
            if (BZ2_bzDecompressInit(&strm_, 0, 0) != BZ_OK) {
                // A failed init is reported as an allocation failure, not as a data fault.
                throw std::bad_alloc();
            }
            open_ = true;
        }
        strm_.next_in = const_cast<char*>(in_.data());
        strm_.avail_in = static_cast<unsigned>(in_.size());
        strm_.next_out = out;
        strm_.avail_out = static_cast<unsigned>(room);
        const int rc = BZ2_bzDecompress(&strm_);
        in_.remove_prefix(in_.size() - strm_.avail_in);
        out += room - strm_.avail_out;
        room = strm_.avail_out;
        if (rc == BZ_STREAM_END) {
            close();
            ++streams_;
        } else if (rc == BZ_DATA_ERROR) {
            throw Bz2Error("bzip2 data is corrupted (block or checksum error)");
        } else if (rc == BZ_DATA_ERROR_MAGIC) {
            // The number of completed streams is passed along, so bad magic at the start and bad
            // magic after a finished stream can get different texts.
            throw Bz2Error(bz2_detail::faultTextOf(bz2_detail::Bz2Fault::NotBzip2, streams_));
        }
    }

    // open_ makes this safe to call again, which the destructor relies on after a stream has
    // ended.
    void close() {
        if (open_) {
            BZ2_bzDecompressEnd(&strm_);
            open_ = false;
        }
    }

    std::string_view in_;
    bz_stream strm_{};
    bool open_ = false;
    std::uint64_t streams_ = 0;
};

} // namespace lks::test
