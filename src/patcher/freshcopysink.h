#pragma once
// Where the bytes of a fresh download go while they arrive: the compressed copy is hashed,
// decompressed, the result hashed and written to a temporary file beside the game file. The
// game file itself is only touched once every check has passed (FreshCopyValidator).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "codec/bz2.h"
#include "codec/bz2_parallel_stream.h"
#include "codec/digest.h"
#include "patcher/cpuslots.h"
#include "patcher/diskguard.h"
#include "patcher/gamefilewrite.h"
#include "platform/atomicfile.h"

namespace lks {

class FreshCopySink {
public:
    explicit FreshCopySink(const std::string& target);

    // The length of the whole compressed copy, when known before the first piece: a large
    // copy is decoded on two cores (a small one keeps each worker busy on its own).
    void setExpectedSize(std::uint64_t compressedSize);
    // Received bytes are decoded in batches of this size (a hundredth of the declared length,
    // at least 4096 bytes, at most a few megabytes so memory stays bounded). A copy decoded
    // on two cores takes batches of several blocks, whatever is asked, so that both stay busy.
    void setBatchSize(std::size_t size);

    // The size of the next batch. The first is at most a few megabytes: a copy that does not
    // decode shows it, and ends its transfer, before much of it was read.
    std::size_t batchSize() const;
    // The CPU slots a batch's decode holds: one per decoding thread.
    unsigned coresToDecode() const;

    // Takes the next piece of the compressed copy. Returns the reason to stop the transfer
    // when going on would fill the disk or the data does not decode: no byte more of such a
    // copy is worth reading. A file that cannot be written is kept for the validator, which
    // reports it after the checks. A batch is decoded under the caller's slots when it holds
    // them (coresToDecode() of them), otherwise under slots free at once; with none free the
    // bytes wait in memory for a later piece or flush(), and only past a few megabytes does
    // the sink wait for a slot. So the caller, reading a socket, is not held up by steps that
    // keep every core busy.
    std::optional<std::string> take(std::string_view piece, const CpuSlot* held = nullptr);
    // After the last piece: decodes what is still pending. Same result as take().
    std::optional<std::string> flush();
    // Before `bytes` of the compressed copy are kept on the same disk: they count against the
    // same guard as the decoded contents. The reason to stop when the disk has no room for
    // them (then stopped() and diskShortage() tell it).
    std::optional<std::string> beforeKeeping(std::uint64_t bytes);
    // Ends the decoding; a copy that ends early is a decode failure.
    void finishDecoding();

    std::string compressedHash() { return compressedDigest_.hexDigest(); }
    std::string contentHash() { return contentDigest_.hexDigest(); }
    const std::optional<std::string>& decodeFailure() const { return decodeFailure_; }
    const std::optional<std::string>& writeFailure() const { return writeFailure_; }
    // Whether the sink asked to stop the transfer (the disk filling up).
    bool stopped() const { return stopReason_.has_value(); }
    // Why the disk had no room for the copy, once the sink stopped for it.
    const std::optional<DiskShortage>& diskShortage() const { return diskShortage_; }
    AtomicFile& file() { return file_; }
    // The threads decoding this copy (known once the first batch is decoded).
    unsigned decodeThreads() const { return decodeThreads_; }

private:
    std::optional<std::string> decode(std::string_view batch, const CpuSlot* held);
    // The disk filling up, or data that does not decode.
    std::optional<std::string> stopNow() const;
    void startDecoder();
    // After a fault: no decoding thread may outlive the CPU slots taken for it.
    void settleQuietly();
    void write(std::string_view decoded);

    AtomicFile file_;
    DiskSpaceGuard disk_;
    Sha1 compressedDigest_;
    Sha1 contentDigest_;
    std::uint64_t expectedSize_ = 0;
    unsigned decodeThreads_ = 1;
    std::optional<Bz2StreamDecompressor> sequential_;
    std::optional<Bz2ParallelStreamDecompressor> parallel_;
    std::string pending_;
    std::size_t batchSize_ = 4096;
    std::optional<std::string> decodeFailure_;
    std::optional<std::string> writeFailure_;
    std::optional<std::string> stopReason_;
    std::optional<DiskShortage> diskShortage_;
};

} // namespace lks

namespace lks {

// The checks of a fresh copy, in their fixed order, then the replacement of the game file:
// the compressed copy's hash, its decoding, the content hash, then the temporary file (its
// creation, every write) and the target's permission to be written. Throws
// std::runtime_error with the first failure's text, and GameFileNotWritten when the copy
// passed its checks but cannot be put in place (the temporary file cannot be made or written,
// the game file may not be replaced); a failure to open or to replace the game file is
// preceded by an empty line on standard output.
void commitVerifiedCopy(FreshCopySink& sink, const std::optional<std::string>& compHash,
                        const std::string& hash);

} // namespace lks
