#include "patcher/freshcopysink.h"

#include <filesystem>
#include <stdexcept>

#include "patcher/cpuslots.h"
#include "platform/console.h"

namespace lks {

FreshCopySink::FreshCopySink(const std::string& target)
    : file_(target), disk_(std::filesystem::path(target).parent_path()),
      decoder_([this](std::string_view out) { write(out); }) {}

void FreshCopySink::setBatchSize(std::size_t size) {
    batchSize_ = size;
    pending_.reserve(size);
}

std::optional<std::string> FreshCopySink::take(std::string_view piece) {
    pending_.append(piece);
    if (pending_.size() < batchSize_) {
        return std::nullopt;
    }
    std::optional<std::string> stop = decode(pending_);
    pending_.clear();
    return stop;
}

std::optional<std::string> FreshCopySink::flush() {
    std::optional<std::string> stop = pending_.empty() ? stopReason_ : decode(pending_);
    pending_.clear();
    return stop;
}

std::optional<std::string> FreshCopySink::decode(std::string_view batch) {
    CpuSlot slot;
    compressedDigest_.update(batch);
    if (!decodeFailure_ && !stopReason_) {
        try {
            decoder_.feed(batch);
        } catch (const std::exception& failure) {
            decodeFailure_ = failure.what();
        }
    }
    return stopReason_;
}

void FreshCopySink::finishDecoding() {
    if (decodeFailure_ || stopReason_) {
        return;
    }
    try {
        CpuSlot slot;
        decoder_.finish();
    } catch (const std::exception& failure) {
        decodeFailure_ = failure.what();
    }
}

void FreshCopySink::write(std::string_view decoded) {
    contentDigest_.update(decoded);
    if (writeFailure_ || stopReason_) {
        return;
    }
    if (std::optional<std::string> full = disk_.beforeWriting(decoded.size())) {
        stopReason_ = std::move(full);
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
        throw std::runtime_error(*file.openError());
    }
    if (sink.writeFailure()) {
        throw std::runtime_error(*sink.writeFailure());
    }
    if (std::optional<std::string> refused = file.targetWriteError()) {
        writeLine("");
        throw std::runtime_error(*refused);
    }
    file.commit();
}

} // namespace lks
