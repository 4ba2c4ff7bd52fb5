#pragma once
// One file's fresh download across its mirror attempts and across runs of the launcher. What
// arrived before a transfer broke off (a dropped connection, a stall, a killed launcher) is
// kept and the download goes on from that byte with a Range request, at the next mirror or
// in the next run. Large copies keep their compressed bytes beside the game file (the file its
// links lead to) while they arrive (".NAME.lkspart-HASH") and are decoded from there, so their
// transfer never waits for a core; on restart those bytes are checked and decoded again, not
// fetched again. The finished copy is checked exactly as a download in one piece. Only bytes that
// decoded cleanly are resumed, and a copy that fails its checks with bytes from an earlier mirror
// or run in it starts again from zero at the mirror that finished it: that mirror is not to blame
// for bytes it did not send.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "patcher/freshcopysink.h"

namespace lks {

class FreshDownload {
public:
    // target: the game file; compHash and hash: what the copy and its contents must hash to.
    FreshDownload(std::string target, std::optional<std::string> compHash, std::string hash);
    ~FreshDownload();
    FreshDownload(const FreshDownload&) = delete;
    FreshDownload& operator=(const FreshDownload&) = delete;

    // A copy an earlier run received whole but did not put in place (killed after the last
    // byte) is checked, decoded and put in place without a request. Returns whether it was;
    // a kept copy that fails its checks is dropped.
    bool finishKeptCopy();

    // One attempt at url, the full address of the compressed copy, continuing from what is
    // already there. Throws std::runtime_error with the failure's text; a failure of the
    // checks (not of the transfer) starts the next attempt from the beginning.
    void attempt(const std::string& url);

    // Compressed bytes already in hand (from earlier attempts or an earlier run).
    std::uint64_t bytesInHand() const { return taken_; }

    // Copies at least this large keep their bytes on disk for a later run.
    static constexpr std::uint64_t kResumableSize = std::uint64_t{8} << 20;

private:
    // One request; throws RetryFromZero when the copy in hand must start again at this mirror.
    void attemptOnce(const std::string& url);
    // Checks the bytes in hand as the whole copy and puts the file in place.
    void finishInHand();
    void restart();
    void takeBytesFromEarlierRun();
    // Opens the kept copy for a download from its first byte (partialFailed_ when it cannot).
    void startKeptCopy();
    // Appends the piece to the kept copy; false if there is none (then the piece is decoded
    // from memory).
    bool keepOnDisk(std::string_view piece);
    // Hands the decoder the kept bytes it has not had yet. While the transfer runs
    // (WhenCoresFree) only whole batches go, and only when the cores for them are free at once:
    // the transfer never waits for a core, so no mirror drops it for reading too slowly.
    enum class Feed { WhenCoresFree, Everything };
    std::optional<std::string> feedKeptBytes(Feed how);
    void dropPartialCopy();

    std::string target_;
    std::optional<std::string> compHash_;
    std::string hash_;
    std::filesystem::path partialPath_;
    std::unique_ptr<FreshCopySink> sink_;
    // Compressed bytes in hand, and how many of them the decoder has had: a kept copy is
    // written as its bytes arrive and read back for decoding when a core is free.
    std::uint64_t taken_ = 0;
    std::uint64_t fed_ = 0;
    // The copy's whole size, once a reply has told it.
    std::optional<std::uint64_t> wholeSize_;
    std::FILE* partial_ = nullptr;
    std::FILE* partialReader_ = nullptr;
    bool partialFailed_ = false;
    // Why the kept copy could not be read back: the bytes in hand cannot be checked.
    std::optional<std::string> readBackFailure_;
    // The kept copy from an earlier run already matched compHash.
    bool keptCopyWhole_ = false;
};

// Whether a file name is one that kept copies are given (".NAME.lkspart-" and 16 hexadecimal
// digits of the compressed copy's hash).
bool isPartialCopyName(std::string_view name);

// Deletes the kept copies in directory that no run will resume: those of files not named
// (file name to compHash), and those of the named files kept for another version. Errors are
// ignored.
void removeStalePartialCopies(const std::filesystem::path& directory,
                              const std::map<std::string, std::string>& compHashes);

// Deletes the kept copies of the one file target that no run will resume: those kept for
// another version than compHash. Other files' copies beside it are left alone. Errors are
// ignored.
void removeStaleKeptCopiesOf(const std::filesystem::path& target, const std::string& compHash);

// Piece size of a fresh download: a hundredth of the declared length, at least 4096 bytes.
std::size_t freshReadSize(std::uint64_t declaredLength);

// The file a copy's compressed bytes are kept in while it arrives.
std::filesystem::path partialCopyPath(const std::string& target, const std::string& compHash);

} // namespace lks
