#include "codec/bz2_parallel_stream.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "codec/bz2_decoder.h"
#include "codec/bz2_parallel.h"
#include "platform/thread.h"

namespace lks {
namespace {

using bz2_detail::Marker;
constexpr const char* kCorrupted = "bzip2 data is corrupted (block or checksum error)";
constexpr const char* kTruncated = "bzip2 data is truncated (a stream does not end)";

// The most bits the decoder reads for one block before it must have found its end: at most
// 20 bits for each of the 100000 * level symbols, plus the tables and selectors before them.
std::uint64_t maxBlockBits(char level) {
    return std::uint64_t{20} * 100000 * static_cast<unsigned>(level - '0') +
           (std::uint64_t{1} << 20);
}

// Attempts at decoding a failed block across the markers that follow it, before the sequential
// decoder run over its bits decides. Real data almost never holds even one false marker; a
// valid block crafted to hold more than this many is rejected as corrupted, where the plain
// decoder would take it.
constexpr int kMaxMerges = 16;

// Blocks decoded or waiting, per thread: enough to keep every thread busy while the caller
// writes out the block in front.
constexpr std::size_t kJobsPerThread = 3;

// Drop consumed input from the front of the buffer once this much has piled up.
constexpr std::size_t kTrimAt = 1u << 20;

// Input is taken in slices of at most this size, so that however large the pieces a caller
// feeds, a fault shows within a slice of where it can first be told, and the input held
// stays bounded.
constexpr std::size_t kFeedSlice = 1u << 20;

// Input from the block in front on that the caller's thread holds while the threads decode,
// per thread: a few blocks each, as real data has them (well under 1 MB at level 9). Past it
// the caller waits for the block in front instead of taking more.
constexpr std::size_t kLiveInputPerThread = std::size_t{4} << 20;

// The most input from the block in front on that is held at any time: the backlog for the
// threads, and at least the longest block there can be, with its end marker, and a slice.
std::size_t liveInputLimit(unsigned threads) {
    const std::size_t longestBlock = static_cast<std::size_t>((maxBlockBits('9') + 48 + 7) / 8);
    return std::max<std::size_t>(kLiveInputPerThread * std::max(threads, 1u), longestBlock) +
           kFeedSlice;
}

struct Job {
    std::uint64_t start;
    std::uint64_t end;
    char level;
    std::string input;
    std::string output;
    bool failed = false;
    bool done = false;
};

std::uint32_t combineCrc(std::uint32_t combined, std::uint32_t blockCrc) {
    return ((combined << 1) | (combined >> 31)) ^ blockCrc;
}

// Threads are kept between streams: a patch run decodes large files one after another, and
// starting two threads for each stream costs more than decoding a small one.
KeptThreads& workerThreads() {
    static KeptThreads* threads = new KeptThreads("Bz2-Stream", std::chrono::seconds(5));
    return *threads;
}

bool isHeader(std::string_view four) {
    return four.size() == 4 && four.substr(0, 3) == "BZh" && four[3] >= '1' && four[3] <= '9';
}

} // namespace

struct Bz2ParallelStreamDecompressor::State {
    State(Sink s, std::size_t limit, unsigned threadCount)
        : sink(std::move(s)), maxOutput(limit), maxJobs(kJobsPerThread * std::max(threadCount, 1u)),
          liveLimit(liveInputLimit(threadCount) - kFeedSlice), maxWorkers(threadCount) {}

    ~State() {
        std::unique_lock lock(mutex);
        stopping = true;
        queue.clear();
        wake.notify_all();
        // A worker handed to a kept thread but not yet begun still comes in, sees the stop
        // and leaves.
        workersLeft.wait(lock, [&] { return workersInside == 0; });
    }

    // ---------------------------------------------------------------- worker side
    static void decode(Job& job, std::size_t limit) {
        try {
            std::optional<std::string> out = bz2_detail::tryDecompressOwn(job.input, limit);
            job.failed = !out;
            if (out) {
                job.output = std::move(*out);
            }
        } catch (const std::exception&) {
            job.failed = true; // out of memory: the sequential decoder over its bits decides
        }
        std::string().swap(job.input);
    }

    void work() {
        std::unique_lock lock(mutex);
        // However the worker leaves, the destructor learns of it: the state dies after that.
        struct Leaving {
            State& state;
            std::unique_lock<std::mutex>& lock;
            ~Leaving() {
                if (!lock.owns_lock()) {
                    lock.lock();
                }
                --state.workersInside;
                state.workersLeft.notify_all();
            }
        } leaving{*this, lock};
        for (;;) {
            wake.wait(lock, [&] { return stopping || !queue.empty(); });
            if (stopping) {
                return;
            }
            std::shared_ptr<Job> job = std::move(queue.front());
            queue.pop_front();
            ++busy;
            lock.unlock();
            decode(*job, maxOutput);
            lock.lock();
            --busy;
            job->done = true;
            doneCv.notify_all();
        }
    }

    // A thread starts only when a job would otherwise wait for one, the caller counting as
    // one: it decodes a job it has to wait for itself when no thread has taken it yet. Data
    // that fails early or holds a block or two starts fewer threads than asked for, or none.
    void startWorkerIfAllBusy() {
        if (workersStarted >= maxWorkers || workersFailed) {
            return;
        }
        {
            std::lock_guard lock(mutex);
            if (queue.size() + busy <= workersStarted + 1) {
                return;
            }
            ++workersInside;
        }
        if (workerThreads().run([this] { work(); })) {
            ++workersStarted;
            return;
        }
        std::lock_guard lock(mutex);
        --workersInside;
        workersFailed = true; // fewer threads only means slower; none means the caller decodes
    }

    void submit(const std::shared_ptr<Job>& job) {
        {
            std::lock_guard lock(mutex);
            queue.push_back(job);
        }
        startWorkerIfAllBusy();
        if (workersFailed && workersStarted == 0) {
            await(job);
            return;
        }
        wake.notify_one();
    }

    // Decodes a job no thread has taken on the caller's thread (called with the lock held).
    void decodeHere(std::unique_lock<std::mutex>& lock, const std::shared_ptr<Job>& job) {
        queue.erase(std::remove(queue.begin(), queue.end(), job), queue.end());
        lock.unlock();
        decode(*job, maxOutput);
        lock.lock();
        job->done = true;
    }

    void await(const std::shared_ptr<Job>& job) {
        std::unique_lock lock(mutex);
        if (std::find(queue.begin(), queue.end(), job) != queue.end()) {
            decodeHere(lock, job);
            return;
        }
        doneCv.wait(lock, [&] { return job->done; });
    }

    void waitIdle() {
        std::unique_lock lock(mutex);
        while (!queue.empty()) {
            const std::shared_ptr<Job> job = queue.front();
            decodeHere(lock, job);
        }
        doneCv.wait(lock, [&] { return busy == 0; });
    }

    bool isDone(const std::shared_ptr<Job>& job) {
        std::lock_guard lock(mutex);
        return job->done;
    }

    // A job nobody will read: it leaves the queue if it has not started.
    void drop(const std::shared_ptr<Job>& job) {
        std::lock_guard lock(mutex);
        queue.erase(std::remove(queue.begin(), queue.end(), job), queue.end());
    }

    // ---------------------------------------------------------------- input
    std::uint64_t endByte() const { return base + buf.size(); }
    // Input from the block in front on, which the decoder cannot drop yet.
    std::uint64_t liveInput() const { return endByte() - head / 8; }
    bool hasBits(std::uint64_t bit) const { return bit <= endByte() * 8; }

    std::uint32_t readBits32(std::uint64_t bit) const {
        std::uint32_t value = 0;
        for (int i = 0; i < 32; ++i, ++bit) {
            const auto byte = static_cast<unsigned char>(buf[(bit >> 3) - base]);
            value = (value << 1) | ((byte >> (7 - (bit & 7))) & 1u);
        }
        return value;
    }

    // Records every block and end marker pattern, at any bit offset, in the new bytes.
    void scan() {
        for (; scanned < endByte(); ++scanned) {
            scanner.feed(static_cast<unsigned char>(buf[scanned - base]), scanned,
                         [&](const Marker& marker) { markers.push_back(marker); });
        }
    }

    void dropMarkersBefore(std::uint64_t bit) {
        while (!markers.empty() && markers.front().bit < bit) {
            markers.pop_front();
        }
    }

    void trim() {
        const std::uint64_t keep = mode == Mode::Blocks ? head / 8 : streamStart;
        if (keep - base >= kTrimAt && keep - base >= buf.size() / 2) {
            buf.erase(0, keep - base);
            base = keep;
        }
    }

    // ---------------------------------------------------------------- speculation
    std::shared_ptr<Job> makeJob(std::uint64_t start, std::uint64_t end, char jobLevel) {
        auto job = std::make_shared<Job>();
        job->start = start;
        job->end = end;
        job->level = jobLevel;
        job->input = bz2_detail::wrapBits(buf, start - base * 8, end - base * 8, jobLevel, true);
        return job;
    }

    // Hands the blocks ahead of the one in front to the threads, taking every marker to be
    // real; the front checks each guess before it uses the result.
    void dispatch() {
        if (specBit < head) {
            specBit = head;
            specFloor = head;
            specLevel = level;
            specStopped = false;
        }
        if (specStopped) {
            return;
        }
        auto it = std::lower_bound(markers.begin(), markers.end(), specBit,
                                   [](const Marker& m, std::uint64_t bit) { return m.bit < bit; });
        for (; it != markers.end() && jobs.size() < maxJobs; ++it) {
            if (it->bit < specFloor) {
                specBit = it->bit + 1;
                continue;
            }
            if (it->end) {
                const std::uint64_t next = (it->bit + 80 + 7) / 8;
                if (next + 4 > endByte()) {
                    return; // the next stream's header has not arrived
                }
                const std::string_view header = std::string_view(buf).substr(next - base, 4);
                if (!isHeader(header)) {
                    specStopped = true;
                    return;
                }
                specLevel = header[3];
                specFloor = next * 8 + 32;
                specBit = it->bit + 1;
                continue;
            }
            const auto following = std::next(it);
            if (following == markers.end()) {
                return;
            }
            if (hasBits(it->bit + 80)) { // the block's checksum is in hand
                auto job = makeJob(it->bit, following->bit, specLevel);
                jobs.push_back(job);
                submit(job);
            }
            specBit = it->bit + 1;
        }
    }

    // The job for the block in front, when one was made with the right level.
    std::shared_ptr<Job> frontJob() {
        while (!jobs.empty() && (jobs.front()->start < head ||
                                 (jobs.front()->start == head && jobs.front()->level != level))) {
            drop(jobs.front());
            jobs.pop_front();
        }
        if (!jobs.empty() && jobs.front()->start == head) {
            return jobs.front();
        }
        return nullptr;
    }

    void dropAllJobs() {
        for (const auto& job : jobs) {
            drop(job);
        }
        jobs.clear();
    }

    // ---------------------------------------------------------------- output
    void emit(std::string_view out) {
        if (out.size() > maxOutput - std::min<std::uint64_t>(produced, maxOutput)) {
            bz2_detail::throwOutputLimit(maxOutput);
        }
        produced += out.size();
        if (!out.empty()) {
            sink(out);
        }
    }

    // The block in front decoded to `out` and ends at `end`.
    void accept(std::string_view out, std::uint64_t end) {
        const std::uint32_t crc = readBits32(head + 48);
        emit(out);
        combined = combineCrc(combined, crc);
        head = end;
        triedUpTo = 0;
        merges = 0;
        dropMarkersBefore(head);
        trim();
    }

    // ---------------------------------------------------------------- the front
    // From the start of a stream on, the sequential decoder takes the rest: exact by
    // construction, since none of that stream's output has gone out yet.
    void fallBack() {
        dropAllJobs();
        mode = Mode::Sequential;
        sequential = std::make_unique<Bz2StreamDecompressor>(
            [this](std::string_view piece) { emit(piece); }, maxOutput);
        sequential->assumeStreamsDone(streamsDone);
        sequential->assumeOutput(produced);
        std::string rest = buf.substr(streamStart - base);
        std::string().swap(buf);
        markers.clear();
        sequential->feed(rest);
    }

    // At a stream's first byte: its header and first marker, or the sequential decoder.
    // Returns false when more data must come first.
    bool enterStream() {
        if (streamStart + 4 > endByte()) {
            if (ended) {
                fallBack();
            }
            return false;
        }
        const std::string_view header = std::string_view(buf).substr(streamStart - base, 4);
        if (!isHeader(header)) {
            fallBack();
            return false;
        }
        const std::uint64_t first = streamStart * 8 + 32;
        if (!hasBits(first + 48)) {
            if (ended) {
                fallBack();
            }
            return false;
        }
        dropMarkersBefore(first);
        if (markers.empty() || markers.front().bit != first) {
            fallBack();
            return false;
        }
        level = header[3];
        head = first;
        combined = 0;
        mode = Mode::Blocks;
        return true;
    }

    // The block in front failed to decode up to the next marker (or no next marker came).
    // The sequential decoder run over its bits and what follows them finds a fault exactly as
    // it would in the whole data; failing that, the block may hold a false marker, and it is
    // decoded across the following markers to find where it ends. Returns false when more
    // data must come first.
    bool resolveFailure() {
        const std::uint64_t bound = head + maxBlockBits(level);
        // Every bit up to the last, without waiting for the rest of the block's greatest
        // possible length.
        const std::uint64_t stop = std::min(endByte() * 8, bound + 48);
        // Short of an end marker the check is exact; at one, the stream's combined checksum
        // would count the block put in front of the bits too.
        const std::uint64_t checked = std::min(stop, nextEndMarker());
        std::size_t fillerOutput = 0;
        const std::uint64_t decoded = decodeForFaultsUpTo(checked, fillerOutput);
        // libbz2 gives a block's output only once it has read all of the block: with none, the
        // data ran out inside it, and it ends at none of the markers seen so far.
        const bool endsBeyondData = checked == stop && decoded <= fillerOutput;
        if (!endsBeyondData && mergeAcrossMarkers(bound)) {
            return true;
        }
        if (checked != stop) {
            decodeForFaultsUpTo(stop, fillerOutput);
        }
        if (!ended && stop < bound + 48) {
            return false;
        }
        throw Bz2Error(ended && stop == endByte() * 8 ? kTruncated : kCorrupted);
    }

    // The first end marker after the block in front, or the end of the data.
    std::uint64_t nextEndMarker() const {
        for (const Marker& marker : markers) {
            if (marker.end && marker.bit > head) {
                return marker.bit;
            }
        }
        return endByte() * 8;
    }

    // Decodes the bits from the block in front up to `stop` sequentially, throwing the fault it
    // finds; returns the size of the output, which starts with `fillerOutput` bytes of a block
    // put in front to bring the bits to a byte boundary.
    std::uint64_t decodeForFaultsUpTo(std::uint64_t stop, std::size_t& fillerOutput) {
        const std::string bits =
            bz2_detail::wrapBitsExactly(buf, head - base * 8, stop - base * 8, level, fillerOutput);
        return bz2_detail::decodeForFaults(bits, fillerOutput, maxOutput - produced, maxOutput);
    }

    bool mergeAcrossMarkers(std::uint64_t bound) {
        for (const Marker& marker : markers) {
            if (merges >= kMaxMerges || marker.bit > bound) {
                break;
            }
            if (marker.bit <= triedUpTo || marker.bit <= head || !hasBits(head + 80)) {
                continue;
            }
            triedUpTo = marker.bit;
            ++merges;
            std::optional<std::string> out;
            try {
                out = bz2_detail::tryDecompressOwn(
                    bz2_detail::wrapBits(buf, head - base * 8, marker.bit - base * 8, level, true),
                    maxOutput);
            } catch (const std::exception&) {
                continue;
            }
            if (out) {
                accept(*out, marker.bit);
                return true;
            }
        }
        return false;
    }

    // Moves the front on as far as the data allows. Waits for a thread only when the
    // backlog is full or the data has ended. Without `mayStart`, gives the threads no new
    // work and takes only what they have done.
    void advance(bool mayStart = true) {
        for (;;) {
            if (mode == Mode::Sequential) {
                return;
            }
            if (mode == Mode::Header) {
                if (!enterStream()) {
                    return;
                }
                continue;
            }
            dropMarkersBefore(head);
            if (markers.empty() || markers.front().bit != head) {
                throw Bz2Error(kCorrupted); // the front always stands on a marker it has seen
            }
            if (markers.front().end) {
                if (!hasBits(head + 80)) {
                    if (ended) {
                        throw Bz2Error(kTruncated);
                    }
                    return;
                }
                if (readBits32(head + 48) != combined) {
                    throw Bz2Error(kCorrupted);
                }
                ++streamsDone;
                streamStart = (head + 80 + 7) / 8;
                mode = Mode::Header;
                trim();
                continue;
            }
            if (mayStart) {
                dispatch();
            }
            std::shared_ptr<Job> job = frontJob();
            if (!mayStart && (job ? !isDone(job) : triedUpTo == 0)) {
                return;
            }
            if (!job && markers.size() >= 2 && hasBits(head + 80) && triedUpTo == 0) {
                job = makeJob(head, markers[1].bit, level);
                jobs.push_front(job);
                submit(job);
            }
            if (job) {
                if (!isDone(job)) {
                    if (!ended && jobs.size() < maxJobs && liveInput() <= liveLimit) {
                        return;
                    }
                    await(job);
                }
                jobs.pop_front();
                if (!job->failed) {
                    accept(job->output, job->end);
                    continue;
                }
                triedUpTo = job->end;
            } else if (!ended && markers.size() < 2 && !hasBits(head + maxBlockBits(level) + 48)) {
                // The block in front has not fully arrived. Past its greatest possible length
                // no marker can end it any more: the data is at fault, and the bits held show
                // how.
                return;
            }
            if (!resolveFailure()) {
                return;
            }
        }
    }

    enum class Mode { Header, Blocks, Sequential };

    Sink sink;
    const std::size_t maxOutput;
    const std::size_t maxJobs;
    const std::size_t liveLimit;
    std::uint64_t produced = 0;

    // Compressed bytes from absolute offset `base` on, and the markers found in them.
    std::string buf;
    std::uint64_t base = 0;
    std::uint64_t scanned = 0;
    bz2_detail::MarkerScanner scanner;
    std::deque<Marker> markers;
    bool ended = false;

    Mode mode = Mode::Header;
    std::uint64_t streamStart = 0;
    std::uint64_t streamsDone = 0;
    char level = '9';
    std::uint64_t head = 0; // the marker of the block (or stream end) in front
    std::uint32_t combined = 0;
    std::uint64_t triedUpTo = 0; // the block in front failed up to this marker
    int merges = 0;
    std::unique_ptr<Bz2StreamDecompressor> sequential;

    std::uint64_t specBit = 0; // the next marker to guess about
    std::uint64_t specFloor = 0;
    char specLevel = '9';
    bool specStopped = false;
    std::deque<std::shared_ptr<Job>> jobs;

    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable doneCv;
    std::deque<std::shared_ptr<Job>> queue;
    bool stopping = false;
    unsigned busy = 0;
    const unsigned maxWorkers;
    bool workersFailed = false;
    unsigned workersStarted = 0;
    // Workers handed to a thread that have not left yet (guarded by the mutex).
    unsigned workersInside = 0;
    std::condition_variable workersLeft;
};

Bz2ParallelStreamDecompressor::Bz2ParallelStreamDecompressor(Sink sink, std::size_t maxOutput,
                                                             unsigned threads)
    : state_(std::make_unique<State>(std::move(sink), maxOutput, threads)) {}

Bz2ParallelStreamDecompressor::~Bz2ParallelStreamDecompressor() = default;

void Bz2ParallelStreamDecompressor::feed(std::string_view piece) {
    State& s = *state_;
    do {
        if (s.mode == State::Mode::Sequential) {
            s.sequential->feed(piece);
            return;
        }
        const std::string_view slice = piece.substr(0, kFeedSlice);
        piece.remove_prefix(slice.size());
        s.buf.append(slice);
        s.scan();
        s.advance();
    } while (!piece.empty());
}

void Bz2ParallelStreamDecompressor::finish() {
    State& s = *state_;
    s.ended = true;
    s.advance();
    if (s.mode == State::Mode::Sequential) {
        s.sequential->finish();
    }
}

void Bz2ParallelStreamDecompressor::settle() {
    State& s = *state_;
    s.waitIdle();
    if (s.mode != State::Mode::Sequential) {
        s.advance(false);
    }
}

std::uint64_t Bz2ParallelStreamDecompressor::outputSize() const {
    return state_->produced;
}

std::size_t Bz2ParallelStreamDecompressor::heldInput() const {
    return state_->buf.size();
}

std::size_t Bz2ParallelStreamDecompressor::maxHeldInput(unsigned threads) {
    // The live input, and at most as much again (or the trimming step) already consumed but
    // not yet dropped.
    const std::size_t live = liveInputLimit(threads);
    return live + std::max(live, kTrimAt);
}

} // namespace lks
