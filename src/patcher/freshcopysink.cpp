#include "patcher/freshcopysink.h"

#include <algorithm>
#include <filesystem>
#include <stdexcept>

#include "patcher/cpuslots.h"
#include "patcher/testpoints.h"
#include "platform/console.h"

namespace lks {
namespace {

// From this compressed length on a copy is decoded on two cores: enough blocks to share, and
// few such files, so the other workers' small files are not held up for long.
constexpr std::uint64_t kParallelDecodeSize = std::uint64_t{16} << 20;
constexpr unsigned kParallelDecodeThreads = 2;
// Batches of a parallel decode: a few dozen blocks, so that the pause at the end of each batch
// (see decode()) costs little.
constexpr std::size_t kParallelBatch = std::size_t{8} << 20;
// Received bytes wait for a free core up to this much: a transfer's socket is read on while
// other steps hold every core (a worker hashing a huge file holds one for minutes). A copy
// this small waits whole; only a larger one waits for a core once this much is in hand.
constexpr std::size_t kMostWaitingForCores = std::size_t{8} << 20;
// The first batch of a copy: enough for a decoder to tell data that never ends a block (the
// longest block is under 2.4 MB), and no more.
constexpr std::size_t kFirstBatch = std::size_t{4} << 20;

} // namespace

FreshCopySink::FreshCopySink(const std::string& target)
    : file_(target), disk_(resolveFileLinks(target).parent_path()) {}

void FreshCopySink::setExpectedSize(std::uint64_t compressedSize) {
    expectedSize_ = compressedSize;
}

void FreshCopySink::setBatchSize(std::size_t size) {
    if (coresToDecode() > 1) {
        size = std::max(size, kParallelBatch);
    }
    batchSize_ = size;
    pending_.reserve(size);
}

std::size_t FreshCopySink::batchSize() const {
    return sequential_ || parallel_ ? batchSize_ : std::min(batchSize_, kFirstBatch);
}

unsigned FreshCopySink::coresToDecode() const {
    if (sequential_ || parallel_) {
        return decodeThreads_;
    }
    return expectedSize_ >= kParallelDecodeSize && cpuSlotCount() >= kParallelDecodeThreads
               ? kParallelDecodeThreads
               : 1;
}

void FreshCopySink::startDecoder() {
    const auto sink = [this](std::string_view out) { write(out); };
    decodeThreads_ = coresToDecode();
    if (decodeThreads_ > 1) {
        parallel_.emplace(sink, kBz2NoLimit, decodeThreads_);
    } else {
        sequential_.emplace(sink);
    }
}

std::optional<std::string> FreshCopySink::take(std::string_view piece, const CpuSlot* held) {
    pending_.append(piece);
    if (pending_.size() < batchSize()) {
        return stopNow();
    }
    std::optional<CpuSlot> freeCores;
    if (held == nullptr && pending_.size() < kMostWaitingForCores) {
        freeCores.emplace(coresToDecode(), std::try_to_lock);
        if (!freeCores->held()) {
            return stopNow();
        }
        held = &*freeCores;
    }
    std::optional<std::string> stop = decode(pending_, held);
    pending_.clear();
    return stop;
}

std::optional<std::string> FreshCopySink::flush() {
    std::optional<std::string> stop = pending_.empty() ? stopNow() : decode(pending_, nullptr);
    pending_.clear();
    return stop;
}

std::optional<std::string> FreshCopySink::beforeKeeping(std::uint64_t bytes) {
    if (!stopReason_) {
        if (std::optional<DiskShortage> full = disk_.beforeWriting(bytes)) {
            stopReason_ = NotEnoughDiskSpace(*full).what();
            diskShortage_ = full;
        }
    }
    return stopReason_;
}

std::optional<std::string> FreshCopySink::stopNow() const {
    return stopReason_ ? stopReason_ : decodeFailure_;
}

std::optional<std::string> FreshCopySink::decode(std::string_view batch, const CpuSlot* held) {
    if (!sequential_ && !parallel_) {
        startDecoder();
    }
    // A parallel decode keeps its threads busy, so it holds one slot per thread; and it
    // settles before the slots go back, so that no decoding thread runs on a core another
    // step has been given meanwhile. (This thread only hashes and writes while they decode.)
    std::optional<CpuSlot> slot;
    if (held == nullptr) {
        slot.emplace(decodeThreads_);
    }
    compressedDigest_.update(batch);
    if (!decodeFailure_ && !stopReason_) {
        try {
            if (parallel_) {
                parallel_->feed(batch);
                parallel_->settle(); // a fault the threads found shows now, as it would
            } else {
                sequential_->feed(batch);
            }
        } catch (const std::exception& failure) {
            decodeFailure_ = failure.what();
            settleQuietly();
        }
    }
    return stopNow();
}

void FreshCopySink::finishDecoding() {
    if (decodeFailure_ || stopReason_) {
        return;
    }
    if (!sequential_ && !parallel_) {
        startDecoder();
    }
    CpuSlot slot(decodeThreads_);
    try {
        if (parallel_) {
            parallel_->finish();
        } else {
            sequential_->finish();
        }
    } catch (const std::exception& failure) {
        decodeFailure_ = failure.what();
    }
    settleQuietly();
}

void FreshCopySink::settleQuietly() {
    if (!parallel_) {
        return;
    }
    try {
        parallel_->settle();
    } catch (const std::exception&) {
        // The first fault is the one kept.
    }
}

void FreshCopySink::write(std::string_view decoded) {
    contentDigest_.update(decoded);
    if (writeFailure_ || stopReason_) {
        return;
    }
    if (std::optional<DiskShortage> full = disk_.beforeWriting(decoded.size())) {
        stopReason_ = NotEnoughDiskSpace(*full).what();
        diskShortage_ = full;
        return;
    }
    // A file that cannot be created or written fails the attempt, but only once the checks
    // before the write have had their say: the failed open stays failed, nothing is lost.
    if (!file_.isOpen() && !file_.open()) {
        return;
    }
    try {
        file_.write(decoded);
    } catch (const std::exception& failure) {
        writeFailure_ = failure.what();
    }
}

} // namespace lks

namespace lks {

void commitVerifiedCopy(FreshCopySink& sink, const std::optional<std::string>& compHash,
                        const std::string& hash) {
    if (!compHash || sink.compressedHash() != *compHash) {
        throw std::runtime_error(
            "Downloaded and compressed fresh file did not match compHash! This is not good!");
    }
    sink.finishDecoding();
    if (sink.decodeFailure()) {
        throw std::runtime_error(*sink.decodeFailure());
    }
    if (sink.contentHash() != hash) {
        throw std::runtime_error(
            "Downloaded and decompressed fresh file did not match hash! This is not good!");
    }
    AtomicFile& file = sink.file();
    if (!file.isOpen() && !file.open()) {
        writeLine("");
        throw GameFileNotWritten(*file.openError());
    }
    if (sink.writeFailure()) {
        throw GameFileNotWritten(*sink.writeFailure());
    }
    if (std::optional<std::string> refused = file.targetWriteError()) {
        writeLine("");
        throw GameFileNotWritten(*refused);
    }
    testPoint(moments::kCopyWritten);
    try {
        file.commit();
    } catch (const std::exception& failure) {
        throw GameFileNotWritten(failure.what());
    }
}

} // namespace lks
