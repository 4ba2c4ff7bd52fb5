#include "patcher/freshdownload.h"

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "codec/digest.h"
#include "patcher/contenthash.h"
#include "patcher/cpuslots.h"
#include "patcher/downloadrequest.h"
#include "patcher/gamefilewrite.h"
#include "patcher/testpoints.h"
#include "platform/atomicfile.h"

namespace lks {
namespace {

// Received bytes are checked and decompressed in batches of the read size, but never more than
// this at once, so a huge declared length cannot make the batch buffer grow without bound.
constexpr std::size_t kMaxBatch = std::size_t{4} << 20;
constexpr std::string_view kPartialMarker = ".lkspart-";
// Enough of the hash to tell versions apart in a file name.
constexpr std::size_t kHashInName = 16;
// Kept bytes are read back for decoding in pieces of this size.
constexpr std::size_t kReadBackPiece = std::size_t{1} << 20;

std::string partialPrefix(const std::filesystem::path& target) {
    // Appended piece by piece: GCC 12 at -O3 warns falsely (-Wrestrict) on "." + string.
    std::string prefix = ".";
    prefix += target.filename().string();
    prefix += kPartialMarker;
    return prefix;
}

// A failure of the checks: the bytes in hand are no good and must not be resumed.
class ChecksFailed : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The copy in hand held bytes from before this request and failed its checks, or the mirror
// had nothing past them and they were not the whole copy: this mirror gets a try from zero.
struct RetryFromZero {};

constexpr long kRangeNotSatisfiable = 416;

} // namespace

std::filesystem::path partialCopyPath(const std::string& target, const std::string& compHash) {
    const std::filesystem::path path(target);
    return path.parent_path() / (partialPrefix(path) + compHash.substr(0, kHashInName));
}

FreshDownload::FreshDownload(std::string target, std::optional<std::string> compHash,
                             std::string hash)
    : target_(std::move(target)), compHash_(std::move(compHash)), hash_(std::move(hash)),
      sink_(std::make_unique<FreshCopySink>(target_)) {
    // The hash becomes part of a file name: nothing but a content hash may. The copy is kept
    // beside the file the links lead to, on the disk the contents go to and under its guard.
    if (compHash_ && isContentHash(*compHash_)) {
        partialPath_ = partialCopyPath(resolveFileLinks(target_).string(), *compHash_);
        takeBytesFromEarlierRun();
    }
}

FreshDownload::~FreshDownload() {
    if (partial_) {
        std::fclose(partial_);
    }
    if (partialReader_) {
        std::fclose(partialReader_);
    }
}

void FreshDownload::takeBytesFromEarlierRun() {
    // Copies of other versions left by earlier runs will never be resumed.
    removeStaleKeptCopiesOf(resolveFileLinks(target_), *compHash_);
    std::FILE* earlier = std::fopen(partialPath_.string().c_str(), "rb");
    if (!earlier) {
        return;
    }
    std::vector<char> buffer(std::size_t{1} << 20);
    // Only copies of large files are kept, so their size tells how to decode them.
    std::error_code sizeError;
    const std::uintmax_t kept = std::filesystem::file_size(partialPath_, sizeError);
    sink_->setExpectedSize(sizeError ? 0 : kept);
    sink_->setBatchSize(kMaxBatch);
    Sha1 keptDigest;
    bool good = true;
    while (good) {
        const std::size_t got = std::fread(buffer.data(), 1, buffer.size(), earlier);
        if (got > 0) {
            keptDigest.update(buffer.data(), got);
            good = !sink_->take(std::string_view(buffer.data(), got));
            taken_ += got;
        }
        if (got < buffer.size()) {
            good = good && !std::ferror(earlier);
            break;
        }
    }
    fed_ = taken_;
    if (!good || sink_->decodeFailure()) {
        std::fclose(earlier);
        restart();
        return;
    }
    keptCopyWhole_ = taken_ > 0 && keptDigest.hexDigest() == *compHash_;
    if (keptCopyWhole_) {
        std::fclose(earlier);
        return;
    }
    // Go on writing where the earlier run stopped, and reading back from there.
    partial_ = std::fopen(partialPath_.string().c_str(), "ab");
    partialFailed_ = partial_ == nullptr;
    if (partial_) {
        partialReader_ = earlier;
    } else {
        std::fclose(earlier);
    }
}

void FreshDownload::startKeptCopy() {
    partial_ = std::fopen(partialPath_.string().c_str(), "wb");
    partialReader_ = partial_ ? std::fopen(partialPath_.string().c_str(), "rb") : nullptr;
    if (!partialReader_) {
        dropPartialCopy();
        partialFailed_ = true;
    }
}

void FreshDownload::restart() {
    sink_ = std::make_unique<FreshCopySink>(target_);
    taken_ = 0;
    fed_ = 0;
    readBackFailure_.reset();
    keptCopyWhole_ = false;
    dropPartialCopy();
}

bool FreshDownload::finishKeptCopy() {
    if (!keptCopyWhole_) {
        return false;
    }
    try {
        finishInHand();
        return true;
    } catch (const GameFileNotWritten&) {
        throw; // the copy is good: it stays for the next run
    } catch (const std::exception&) {
        // Whatever it was, the mirrors are asked for the copy from its first byte.
        restart();
        return false;
    }
}

void FreshDownload::finishInHand() {
    feedKeptBytes(Feed::Everything);
    if (!readBackFailure_ && !sink_->stopped()) {
        sink_->flush();
    }
    if (readBackFailure_) {
        throw ChecksFailed(*readBackFailure_);
    }
    // The sink stops only for a disk too full, which is no fault of the copy.
    if (const std::optional<DiskShortage>& shortage = sink_->diskShortage()) {
        throw NotEnoughDiskSpace(*shortage);
    }
    // Data that does not decode is the checks' to report, in their order.
    try {
        commitVerifiedCopy(*sink_, compHash_, hash_);
    } catch (const GameFileNotWritten&) {
        throw;
    } catch (const std::exception& failure) {
        throw ChecksFailed(failure.what());
    }
    if (std::filesystem::exists(partialPath_)) {
        testPoint(moments::kKeptCopyInPlace);
    }
    dropPartialCopy();
}

void FreshDownload::dropPartialCopy() {
    if (partial_) {
        std::fclose(partial_);
        partial_ = nullptr;
    }
    if (partialReader_) {
        std::fclose(partialReader_);
        partialReader_ = nullptr;
    }
    partialFailed_ = false;
    if (!partialPath_.empty()) {
        std::error_code ignored;
        std::filesystem::remove(partialPath_, ignored);
    }
}

bool FreshDownload::keepOnDisk(std::string_view piece) {
    if (!partial_) {
        return false;
    }
    // Unbuffered: what a killed launcher received is on disk up to its last piece, and what
    // the decoder reads back is there.
    if (std::fwrite(piece.data(), 1, piece.size(), partial_) == piece.size() &&
        std::fflush(partial_) == 0) {
        return true;
    }
    // Only the resumption is lost; the download itself goes on from memory, once the decoder
    // has had the bytes written before this piece.
    feedKeptBytes(Feed::Everything);
    dropPartialCopy();
    partialFailed_ = true;
    return false;
}

std::optional<std::string> FreshDownload::feedKeptBytes(Feed how) {
    std::optional<std::string> stop;
    std::string piece;
    // While the transfer runs, a fault ends the feeding (and the transfer); at its end every
    // byte in hand is hashed, past a fault in the data too, for the checks in their order.
    const auto goOn = [&] { return !stop || (how == Feed::Everything && !sink_->stopped()); };
    while (partialReader_ && fed_ < taken_ && goOn()) {
        std::uint64_t toFeed = taken_ - fed_;
        std::optional<CpuSlot> cores;
        if (how == Feed::WhenCoresFree) {
            if (toFeed < sink_->batchSize()) {
                break;
            }
            // One batch, decoded under these slots as soon as its last piece is in.
            toFeed = sink_->batchSize();
            cores.emplace(sink_->coresToDecode(), std::try_to_lock);
            if (!cores->held()) {
                break;
            }
        }
        while (toFeed > 0 && goOn()) {
            piece.resize(static_cast<std::size_t>(std::min<std::uint64_t>(toFeed, kReadBackPiece)));
            // The writer flushed every piece; a reader that met the end before sees them now.
            std::clearerr(partialReader_);
            if (std::fread(piece.data(), 1, piece.size(), partialReader_) != piece.size()) {
                readBackFailure_ =
                    "Cannot read back the received part of the file from " + partialPath_.string();
                return readBackFailure_;
            }
            stop = sink_->take(piece, cores ? &*cores : nullptr);
            fed_ += piece.size();
            toFeed -= piece.size();
        }
    }
    return stop;
}

void FreshDownload::attempt(const std::string& url) {
    try {
        attemptOnce(url);
    } catch (const RetryFromZero&) {
        attemptOnce(url);
    }
}

void FreshDownload::attemptOnce(const std::string& url) {
    const std::optional<std::uint64_t> resumeAt =
        taken_ > 0 ? std::optional<std::uint64_t>(taken_) : std::nullopt;
    // Whether the copy in hand holds bytes this mirror did not send.
    bool bytesFromElsewhere = resumeAt.has_value();
    try {
        streamDownload(
            url, DeclaredLength::Required,
            [&](const ReplyStart& reply) {
                if (resumeAt && reply.status != 206) {
                    if (wholeSize_ && reply.declared != wholeSize_) {
                        // A part that calls itself the whole file would be taken as the
                        // file's beginning.
                        restart();
                        throw std::runtime_error(
                            "The mirror answered a request for part of the file with a part "
                            "of another length than the whole");
                    }
                    // The mirror sends the whole copy: begin again with it.
                    restart();
                    bytesFromElsewhere = false;
                } else if (resumeAt && reply.rangeStart != resumeAt) {
                    throw std::runtime_error("The mirror answered with another part of the file");
                }
                const std::uint64_t whole = taken_ + reply.declared.value_or(0);
                wholeSize_ = whole;
                sink_->setExpectedSize(whole);
                sink_->setBatchSize(std::min(freshReadSize(whole), kMaxBatch));
                // Only a copy kept from its first byte can be read back or resumed.
                if (!partial_ && !partialFailed_ && taken_ == 0 && !partialPath_.empty() &&
                    whole >= kResumableSize) {
                    startKeptCopy();
                }
            },
            [&](std::string_view piece) -> std::optional<std::string> {
                // The kept copy takes the disk as the decoded contents do, under one guard.
                if (partial_) {
                    if (std::optional<std::string> full = sink_->beforeKeeping(piece.size())) {
                        return full;
                    }
                }
                if (keepOnDisk(piece)) {
                    taken_ += piece.size();
                    return feedKeptBytes(Feed::WhenCoresFree);
                }
                if (readBackFailure_) {
                    return readBackFailure_; // the bytes before this piece are lost
                }
                taken_ += piece.size();
                fed_ += piece.size();
                return sink_->take(piece);
            },
            resumeAt);
        if (partial_) {
            testPoint(moments::kKeptCopyWhole);
        }
        finishInHand();
    } catch (const ChecksFailed& failure) {
        restart();
        if (bytesFromElsewhere) {
            throw RetryFromZero{};
        }
        throw std::runtime_error(failure.what());
    } catch (const GameFileNotWritten&) {
        throw;
    } catch (const HttpStatusFailure& failure) {
        if (!resumeAt || failure.status() != kRangeNotSatisfiable) {
            throw;
        }
        // Nothing lies past the bytes in hand: they may be the whole copy.
        try {
            finishInHand();
        } catch (const GameFileNotWritten&) {
            throw;
        } catch (const std::exception&) {
            restart();
            throw RetryFromZero{};
        }
    } catch (const std::exception&) {
        // Bytes that do not decode stopped the transfer at once: the copy fails its checks
        // there, as it would have at its end, and nothing more of it is read.
        if (sink_->decodeFailure() && !sink_->stopped()) {
            const std::string failure = *sink_->decodeFailure();
            restart();
            if (bytesFromElsewhere) {
                throw RetryFromZero{};
            }
            throw std::runtime_error(failure);
        }
        // Whatever arrived is checked before the next attempt goes on from it.
        feedKeptBytes(Feed::Everything);
        if (readBackFailure_) {
            restart();
            throw;
        }
        // A stop the sink asked for (a disk filling up) is no transfer failure either, and
        // no mirror's fault: the player's disk is named, not the mirror.
        if (sink_->stopped()) {
            const std::optional<DiskShortage> shortage = sink_->diskShortage();
            restart();
            if (shortage) {
                throw NotEnoughDiskSpace(*shortage);
            }
            throw;
        }
        // Only bytes that decoded cleanly are worth going on from.
        sink_->flush();
        if (sink_->decodeFailure() || sink_->stopped()) {
            restart();
        }
        throw;
    }
}

bool isPartialCopyName(std::string_view name) {
    const std::size_t marker = name.rfind(kPartialMarker);
    if (name.empty() || name.front() != '.' || marker == std::string::npos || marker < 2) {
        return false;
    }
    const std::string_view suffix = name.substr(marker + kPartialMarker.size());
    return suffix.size() == kHashInName && std::all_of(suffix.begin(), suffix.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

void removeStaleKeptCopiesOf(const std::filesystem::path& target, const std::string& compHash) {
    const std::string prefix = partialPrefix(target);
    const std::string current =
        isContentHash(compHash) ? prefix + compHash.substr(0, kHashInName) : std::string();
    const std::filesystem::path directory = target.parent_path();
    std::error_code error;
    for (std::filesystem::directory_iterator it(directory.empty() ? "." : directory, error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (name.rfind(prefix, 0) == 0 && name != current && isPartialCopyName(name)) {
            std::error_code ignored;
            std::filesystem::remove(it->path(), ignored);
        }
    }
}

void removeStalePartialCopies(const std::filesystem::path& directory,
                              const std::map<std::string, std::string>& compHashes) {
    std::error_code error;
    for (std::filesystem::directory_iterator it(directory.empty() ? "." : directory, error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
        const std::string name = it->path().filename().string();
        std::error_code typeError;
        if (!isPartialCopyName(name) || !it->is_regular_file(typeError)) {
            continue;
        }
        const std::size_t marker = name.rfind(kPartialMarker);
        // A copy of a file this run does not update (it left the manifest, or belongs to
        // another platform) would never be resumed either.
        const auto owner = compHashes.find(name.substr(1, marker - 1));
        const bool current =
            owner != compHashes.end() && isContentHash(owner->second) &&
            name.substr(marker + kPartialMarker.size()) == owner->second.substr(0, kHashInName);
        if (!current) {
            std::error_code ignored;
            std::filesystem::remove(it->path(), ignored);
        }
    }
}

} // namespace lks
