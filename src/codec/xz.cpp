/*
 * Wraps liblzma for whole-buffer compression and for decompression under a size limit. Both
 * directions drive an LzmaStream through codeIntoChunk, which grows the output string one chunk at
 * a time. Decompression runs decodeOneStream once per concatenated stream, each with a fresh
 * decoder. Every stream appends to one string and gets whatever share of the limit the earlier
 * streams left.
 */
#include "codec/xz.h"

#include <cstdint>

#include <lzma.h>

namespace lks {
namespace {

// Dictionaries of the xz presets go up to 64 MiB; nothing we read needs more than that.
constexpr std::uint64_t kDecoderMemoryLimit = 128ull << 20;
// Before each coder step the output string is enlarged by this much, then trimmed back to what the
// step wrote.
constexpr std::size_t kChunk = 64 * 1024;

// Owns one lzma_stream and releases it with lzma_end on scope exit. Copies are deleted so that no
// two owners end the same stream.
class LzmaStream {
public:
    LzmaStream() = default;
    ~LzmaStream() { lzma_end(&stream_); }
    LzmaStream(const LzmaStream&) = delete;
    LzmaStream& operator=(const LzmaStream&) = delete;
    lzma_stream* operator->() { return &stream_; }
    lzma_stream* get() { return &stream_; }

private:
    lzma_stream stream_ = LZMA_STREAM_INIT;
};

// Turns a liblzma failure code into the message of an XzError. An unknown code keeps its number in
// the text.
std::string describe(lzma_ret ret) {
    switch (ret) {
    case LZMA_MEM_ERROR:
        return "Unable to allocate memory for the decoder";
    case LZMA_MEMLIMIT_ERROR:
        return "Memory usage limit was reached";
    case LZMA_FORMAT_ERROR:
        return "Input format not supported by decoder";
    case LZMA_OPTIONS_ERROR:
        return "Invalid or unsupported options";
    case LZMA_DATA_ERROR:
        return "Corrupt input data";
    case LZMA_BUF_ERROR:
        return "Insufficient buffer space";
    case LZMA_UNSUPPORTED_CHECK:
        return "Unsupported integrity check";
    default:
        return "Unrecognized error from liblzma: " + std::to_string(static_cast<int>(ret));
    }
}

// One step of the coder into a fresh chunk at the end of `out`, which then keeps only what
// the step wrote.
lzma_ret codeIntoChunk(LzmaStream& stream, std::string& out, lzma_action action) {
    const std::size_t used = out.size();
    out.resize(used + kChunk);
    stream->next_out = reinterpret_cast<std::uint8_t*>(out.data() + used);
    stream->avail_out = kChunk;
    const lzma_ret ret = lzma_code(stream.get(), action);
    out.resize(used + (kChunk - stream->avail_out));
    return ret;
}

// The outcome of decoding one stream from the front of the input.
struct StreamResult {
    enum class End { Complete, CutShort, Rejected } end;
    lzma_ret error = LZMA_OK; // for Rejected
    std::size_t consumed = 0; // input bytes up to the end of the stream
};

StreamResult decodeOneStream(std::string_view input, std::string& out, std::size_t maxOutput) {
    LzmaStream stream;
    // Flags 0 leave out LZMA_CONCATENATED, so the decoder stops at the end of the first stream and
    // avail_in shows where that stream ended.
    const lzma_ret init = lzma_auto_decoder(stream.get(), kDecoderMemoryLimit, 0);
    if (init != LZMA_OK) {
        return {StreamResult::End::Rejected, init, 0};
    }
    stream->next_in = reinterpret_cast<const std::uint8_t*>(input.data());
    stream->avail_in = input.size();
    const std::size_t startSize = out.size();
    for (;;) {
        const lzma_ret ret = codeIntoChunk(stream, out, LZMA_RUN);
        // Checked after every step, so at most one chunk past the limit is ever held before this
        // throws.
        if (out.size() - startSize > maxOutput) {
            throw XzError("Decompressed data exceeds the size limit");
        }
        if (ret == LZMA_STREAM_END) {
            return {StreamResult::End::Complete, LZMA_OK, input.size() - stream->avail_in};
        }
        if (ret == LZMA_BUF_ERROR) {
            // No progress possible: the decoder wants input that is not there.
            return {StreamResult::End::CutShort, LZMA_OK, input.size()};
        }
        if (ret != LZMA_OK) {
            return {StreamResult::End::Rejected, ret, 0};
        }
        // All input is used while the chunk still has room, so the decoder is waiting for bytes
        // that will never come. A full chunk may instead hide more output, so in that case the
        // loop runs again.
        if (stream->avail_in == 0 && stream->avail_out != 0) {
            return {StreamResult::End::CutShort, LZMA_OK, input.size()};
        }
    }
}

} // namespace

// All input is given at once and LZMA_FINISH is used from the first step. Each further step only
// drains more output until LZMA_STREAM_END.
std::string xzCompress(std::string_view data) {
    LzmaStream stream;
    const lzma_ret init =
        lzma_easy_encoder(stream.get(), 0 | LZMA_PRESET_EXTREME, LZMA_CHECK_CRC64);
    if (init != LZMA_OK) {
        throw XzError(describe(init));
    }
    stream->next_in = reinterpret_cast<const std::uint8_t*>(data.data());
    stream->avail_in = data.size();
    std::string out;
    for (;;) {
        const lzma_ret ret = codeIntoChunk(stream, out, LZMA_FINISH);
        if (ret == LZMA_STREAM_END) {
            return out;
        }
        if (ret != LZMA_OK) {
            throw XzError(describe(ret));
        }
    }
}

std::string decompressLzma(std::string_view data, std::size_t maxOutput) {
    std::string out;
    std::string_view remainder = data;
    bool decodedAny = false;
    for (;;) {
        const std::size_t keep = out.size();
        // keep never exceeds maxOutput, because a stream that goes past its share throws, so this
        // subtraction cannot wrap. With the 64 MiB default and a first stream of 40 MiB, the next
        // stream may produce 24 MiB.
        const StreamResult result = decodeOneStream(remainder, out, maxOutput - keep);
        if (result.end == StreamResult::End::Rejected) {
            // Drops the partial output of the rejected stream, so only complete streams are ever
            // returned.
            out.resize(keep);
            if (decodedAny) {
                return out; // whatever follows the last complete stream is not ours to read
            }
            throw XzError(describe(result.error));
        }
        if (result.end == StreamResult::End::CutShort) {
            throw XzError("Compressed data ended before the end-of-stream marker was reached");
        }
        decodedAny = true;
        remainder.remove_prefix(result.consumed);
        if (remainder.empty()) {
            return out;
        }
    }
}

} // namespace lks
