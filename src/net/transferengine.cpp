#include "net/transferengine.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/thread.h"

namespace lks::http {
namespace {

// A caller that has this much of its transfer waiting in the queue pauses it; the transfer
// goes on once the caller has worked through most of it. Enough to ride out a decode of a
// few megabytes at full speed on a fast line, little enough for dozens of transfers at once.
constexpr std::size_t kPauseAt = std::size_t{2} << 20;
// Under a rate limit a transfer buffers no more than the limit brings in this long: what the
// engine has read is what the server has sent, and bytes parked here are bytes the limit
// let through long before the caller wanted them.
constexpr auto kLimitedBufferTime = std::chrono::milliseconds(250);
constexpr std::size_t kMinLimitedBuffer = std::size_t{16} << 10;
// Credit an idle budget may build up: a limiter that shapes every packet would turn the
// server's steady stream into stop and go.
constexpr auto kBurst = std::chrono::milliseconds(250);
// Under a low limit the transfers' reads get smaller, so that each one's turn comes round
// within this long however many share the budget; a server drops a connection it cannot
// write to for a minute.
constexpr auto kLongestTurn = std::chrono::seconds(10);
constexpr long kMaxReadSize = 16 * 1024;
constexpr long kMinReadSize = 1024;
constexpr std::size_t kTurnsPerRound = 64;
constexpr auto kIdleCheck = std::chrono::milliseconds(100);
// The engine's own wait when nothing happens; curl shortens it for its own timers, and a new
// request wakes it at once.
constexpr int kPollMillis = 1000;

using Clock = std::chrono::steady_clock;

std::atomic<std::uint64_t> rateLimit{0};

struct Piece {
    bool header = false;
    std::string bytes;
};

// One transfer as both threads see it. Lives on the caller's stack; the engine drops every
// pointer to it before it marks it done.
struct Job {
    std::uint64_t id = 0;
    CURL* handle = nullptr;
    std::size_t pauseAt = kPauseAt;

    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Piece> pieces;
    std::size_t queuedBytes = 0;
    bool paused = false;
    bool connected = false;
    bool done = false;
    CURLcode result = CURLE_OK;
    // Time the rate limit held the transfer back, so far and since when now.
    bool heldByLimit = false;
    Clock::time_point heldSince{};
    Clock::duration heldTotal{};

    // The caller's requests, flags rather than messages: asking allocates nothing, so it
    // cannot fail while the engine still knows this job.
    std::atomic<bool> resumeWanted = false;
    std::atomic<bool> cancelWanted = false;
    CURLcode cancelResult = CURLE_OK; // written before cancelWanted

    // The engine's thread alone.
    bool waitingForBudget = false;
    bool granted = false;

    void finish(CURLcode code) {
        std::lock_guard lock(mutex);
        done = true;
        result = code;
        changed.notify_all();
    }

    Clock::duration heldBack(Clock::time_point now) {
        std::lock_guard lock(mutex);
        return heldTotal + (heldByLimit ? now - heldSince : Clock::duration{});
    }
};

// The rate limit's budget: bytes may be read while it has credit; a transfer that finds none
// waits its turn, and turns go round, one read each, in the order the transfers came to wait.
// The engine's thread alone touches it.
class Budget {
public:
    // Whether the transfer may take a piece of this length now; if not, it is in the queue.
    // The caller holds the job's lock.
    bool admit(Job& job, std::size_t length, std::uint64_t limit, Clock::time_point now) {
        refill(limit, now);
        if (job.granted) {
            job.granted = false;
        } else if (!waiting_.empty() || credit_ <= 0) {
            hold(job, now);
            return false;
        }
        credit_ -= static_cast<double>(length);
        return true;
    }

    bool anyWaiting() const { return !waiting_.empty(); }

    // The next transfer whose turn it is, or 0 when none may read yet.
    std::uint64_t nextTurn(std::uint64_t limit, Clock::time_point now) {
        refill(limit, now);
        if (waiting_.empty() || (limit != 0 && credit_ <= 0)) {
            return 0;
        }
        const std::uint64_t id = waiting_.front();
        waiting_.pop_front();
        return id;
    }

    // How long until the first in the queue may read.
    int millisUntilCredit(std::uint64_t limit) const {
        if (waiting_.empty() || limit == 0) {
            return kPollMillis;
        }
        const double millis = -credit_ * 1000.0 / static_cast<double>(limit);
        return static_cast<int>(std::clamp(millis + 1.0, 1.0, static_cast<double>(kPollMillis)));
    }

private:
    void refill(std::uint64_t limit, Clock::time_point now) {
        if (limit != limit_) {
            limit_ = limit;
            credit_ = 0;
            last_ = now;
        }
        const double elapsed = std::chrono::duration<double>(now - last_).count();
        last_ = now;
        const double cap =
            static_cast<double>(limit) * std::chrono::duration<double>(kBurst).count();
        credit_ = std::min(cap, credit_ + elapsed * static_cast<double>(limit));
    }

    void hold(Job& job, Clock::time_point now) {
        if (job.waitingForBudget) {
            return;
        }
        waiting_.push_back(job.id);
        job.waitingForBudget = true;
        job.heldByLimit = true;
        job.heldSince = now;
    }

    std::uint64_t limit_ = 0;
    double credit_ = 0;
    Clock::time_point last_{};
    std::deque<std::uint64_t> waiting_;
};

std::size_t pauseAtFor(std::uint64_t limit) {
    if (limit == 0) {
        return kPauseAt;
    }
    const auto share = static_cast<std::size_t>(
        static_cast<double>(limit) * std::chrono::duration<double>(kLimitedBufferTime).count());
    return std::clamp(share, kMinLimitedBuffer, kPauseAt);
}

long readSizeFor(std::uint64_t limit) {
    const double turn = static_cast<double>(limit) *
                        std::chrono::duration<double>(kLongestTurn).count() / kTurnsPerRound;
    return std::clamp(static_cast<long>(turn), kMinReadSize, kMaxReadSize);
}

class Engine;
Engine& engine();

class Engine {
public:
    Engine() : multi_(curl_multi_init()) {
        if (multi_ == nullptr) {
            return;
        }
        curl_multi_setopt(multi_, CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_MULTIPLEX));
        curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS, kConnectionsPerHost);
        curl_multi_setopt(multi_, CURLMOPT_MAX_CONCURRENT_STREAMS, kStreamsPerConnection);
        startDetachedThread({"Transfer-Engine", "Transfer-Engine"}, [this] { run(); });
    }

    bool usable() const { return multi_ != nullptr; }

    void wake() { curl_multi_wakeup(multi_); }

    void submit(Job& job) {
        {
            std::lock_guard lock(mutex_);
            job.id = nextId_++;
            incoming_.push_back(&job);
        }
        curl_multi_wakeup(multi_);
    }

    // Neither allocates nor throws: both are called while the engine may still hold the job.
    void cancel(Job& job, CURLcode result) noexcept {
        job.cancelResult = result;
        job.cancelWanted.store(true, std::memory_order_release);
        requestsWaiting_.store(true, std::memory_order_release);
        curl_multi_wakeup(multi_);
    }

    void resume(Job& job) noexcept {
        job.resumeWanted.store(true, std::memory_order_release);
        requestsWaiting_.store(true, std::memory_order_release);
        curl_multi_wakeup(multi_);
    }

    // On the engine's thread, from curl's callbacks.
    size_t takePiece(Job& job, bool header, const char* data, size_t length) {
        try {
            std::lock_guard lock(job.mutex);
            if (!header && job.queuedBytes >= job.pauseAt) {
                // curl keeps this piece and hands it over again once the caller asks for more.
                job.paused = true;
                return CURL_WRITEFUNC_PAUSE;
            }
            const std::uint64_t limit = rateLimit.load(std::memory_order_relaxed);
            if (!header && limit != 0 && !budget_.admit(job, length, limit, Clock::now())) {
                return CURL_WRITEFUNC_PAUSE;
            }
            job.pieces.push_back(Piece{header, std::string(data, length)});
            job.queuedBytes += length;
            job.changed.notify_all();
            return length;
        } catch (const std::exception&) {
            return 0; // no memory for the piece: the transfer ends with a write error
        }
    }

private:
    void run() {
        while (true) {
            takeRequests();
            giveTurns();
            int running = 0;
            curl_multi_perform(multi_, &running);
            int left = 0;
            while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
                if (message->msg != CURLMSG_DONE) {
                    continue;
                }
                Job* job = nullptr;
                curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &job);
                const CURLcode result = message->data.result;
                curl_multi_remove_handle(multi_, message->easy_handle);
                if (job != nullptr) {
                    active_.erase(job->id);
                    job->finish(result);
                }
            }
            const int wait =
                budget_.anyWaiting()
                    ? budget_.millisUntilCredit(rateLimit.load(std::memory_order_relaxed))
                    : kPollMillis;
            curl_multi_poll(multi_, nullptr, 0, wait, nullptr);
        }
    }

    // Requests are matched by id, never by address: a request about a transfer that has
    // already ended finds nothing, even if a new one now lives where it lived.
    void takeRequests() {
        std::vector<Job*> incoming;
        {
            std::lock_guard lock(mutex_);
            incoming.swap(incoming_);
        }
        if (requestsWaiting_.exchange(false, std::memory_order_acquire)) {
            for (auto it = active_.begin(); it != active_.end();) {
                Job* job = it->second;
                if (job->cancelWanted.load(std::memory_order_acquire)) {
                    it = active_.erase(it);
                    curl_multi_remove_handle(multi_, job->handle);
                    job->finish(job->cancelResult);
                    continue;
                }
                if (job->resumeWanted.exchange(false, std::memory_order_acquire)) {
                    curl_easy_pause(job->handle, CURLPAUSE_CONT);
                }
                ++it;
            }
        }
        for (Job* job : incoming) {
            // A cancel that came before the job reached the engine: the scan above missed it.
            if (job->cancelWanted.load(std::memory_order_acquire)) {
                job->finish(job->cancelResult);
                continue;
            }
            if (curl_multi_add_handle(multi_, job->handle) != CURLM_OK) {
                job->finish(CURLE_OUT_OF_MEMORY);
                continue;
            }
            try {
                active_.emplace(job->id, job);
            } catch (const std::exception&) {
                curl_multi_remove_handle(multi_, job->handle);
                job->finish(CURLE_OUT_OF_MEMORY);
            }
        }
    }

    // Transfers held back by the rate limit read again, one piece each, in turn, as far as
    // the budget goes; a limit lifted lets them all go.
    void giveTurns() {
        if (!budget_.anyWaiting()) {
            return;
        }
        const std::uint64_t limit = rateLimit.load(std::memory_order_relaxed);
        const Clock::time_point now = Clock::now();
        while (const std::uint64_t id = budget_.nextTurn(limit, now)) {
            const auto found = active_.find(id);
            if (found == active_.end()) {
                continue;
            }
            Job& job = *found->second;
            job.waitingForBudget = false;
            job.granted = true;
            {
                std::lock_guard lock(job.mutex);
                job.heldByLimit = false;
                job.heldTotal += now - job.heldSince;
            }
            // curl hands the piece it kept over at once, inside this call.
            curl_easy_pause(job.handle, CURLPAUSE_CONT);
        }
    }

    CURLM* multi_;
    std::mutex mutex_;
    std::uint64_t nextId_ = 1;
    std::vector<Job*> incoming_;
    std::atomic<bool> requestsWaiting_ = false;
    // Touched by the engine's thread alone.
    std::unordered_map<std::uint64_t, Job*> active_;
    Budget budget_;
};

size_t queueHeader(char* data, size_t size, size_t count, void* user) {
    return engine().takePiece(*static_cast<Job*>(user), true, data, size * count);
}

size_t queueBody(char* data, size_t size, size_t count, void* user) {
    return engine().takePiece(*static_cast<Job*>(user), false, data, size * count);
}

int markConnected(void* user, char*, char*, int, int) {
    auto& job = *static_cast<Job*>(user);
    std::lock_guard lock(job.mutex);
    job.connected = true;
    job.changed.notify_all();
    return CURL_PREREQFUNC_OK;
}

// Whatever ends the caller's wait, a failure included, the engine lets go of the job before
// the job's memory does: the transfer is cancelled and its end awaited.
class Registration {
public:
    Registration(Engine& engine, Job& job) : engine_(engine), job_(job) {}
    ~Registration() {
        std::unique_lock lock(job_.mutex);
        if (job_.done) {
            return;
        }
        lock.unlock();
        engine_.cancel(job_, CURLE_ABORTED_BY_CALLBACK);
        lock.lock();
        job_.changed.wait(lock, [&] { return job_.done; });
    }
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;

private:
    Engine& engine_;
    Job& job_;
};

// Never destroyed: its thread runs for the rest of the process.
Engine& engine() {
    static Engine* instance = new Engine();
    return *instance;
}

template <typename T> bool setOption(CURL* handle, CURLoption option, T value) {
    return curl_easy_setopt(handle, option, value) == CURLE_OK;
}

} // namespace

void setDownloadRateLimit(std::uint64_t bytesPerSecond) {
    rateLimit.store(bytesPerSecond, std::memory_order_relaxed);
    Engine& shared = engine();
    if (shared.usable()) {
        shared.wake();
    }
}

std::uint64_t downloadRateLimit() {
    return rateLimit.load(std::memory_order_relaxed);
}

CURLcode performOnEngine(const EngineTransfer& transfer) {
    Engine& shared = engine();
    if (!shared.usable()) {
        return CURLE_OUT_OF_MEMORY;
    }
    Job job;
    job.handle = transfer.handle;
    const std::uint64_t limit = downloadRateLimit();
    job.pauseAt = pauseAtFor(limit);
    CURL* h = transfer.handle;
    // PIPEWAIT: a request to a host whose first connection is still being made waits to learn
    // whether that one can carry it too, rather than opening one more.
    if (!setOption(h, CURLOPT_HEADERFUNCTION, &queueHeader) ||
        !setOption(h, CURLOPT_HEADERDATA, &job) ||
        !setOption(h, CURLOPT_WRITEFUNCTION, &queueBody) ||
        !setOption(h, CURLOPT_WRITEDATA, &job) ||
        !setOption(h, CURLOPT_PREREQFUNCTION, &markConnected) ||
        !setOption(h, CURLOPT_PREREQDATA, &job) || !setOption(h, CURLOPT_PRIVATE, &job) ||
        !setOption(h, CURLOPT_PIPEWAIT, 1L)) {
        return CURLE_FAILED_INIT;
    }
    if (limit != 0) {
        setOption(h, CURLOPT_BUFFERSIZE, readSizeFor(limit));
        // Under a limit, a connection of its own: libcurl grants every HTTP/2 stream a window
        // of 32 MiB and reads the shared connection on while a stream is paused, so a server
        // sends that much at line speed however long the limit holds the stream back. Over
        // HTTP/1.1 a paused transfer leaves its socket unread, and TCP holds the server to
        // what the limit lets through.
        setOption(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    }
    shared.submit(job);
    const Registration registered(shared, job);

    std::optional<CURLcode> stoppedHere;
    bool connectedSeen = false;
    Clock::time_point nextCheck = Clock::now() + kIdleCheck;
    while (true) {
        std::unique_lock lock(job.mutex);
        job.changed.wait_until(lock, nextCheck, [&] {
            return !job.pieces.empty() || job.done || (job.connected && !connectedSeen);
        });
        if (job.connected && !connectedSeen) {
            connectedSeen = true;
            lock.unlock();
            if (transfer.onConnected) {
                transfer.onConnected();
            }
            continue;
        }
        if (!job.pieces.empty()) {
            Piece piece = std::move(job.pieces.front());
            job.pieces.pop_front();
            job.queuedBytes -= piece.bytes.size();
            const bool resume = job.paused && job.queuedBytes <= job.pauseAt / 4;
            if (resume) {
                job.paused = false;
            }
            lock.unlock();
            if (resume) {
                shared.resume(job);
            }
            if (!stoppedHere) {
                const curl_write_callback handler =
                    piece.header ? transfer.onHeader : transfer.onBody;
                void* data = piece.header ? transfer.headerData : transfer.bodyData;
                const size_t length = piece.bytes.size();
                if (handler(piece.bytes.data(), 1, length, data) != length) {
                    stoppedHere = CURLE_WRITE_ERROR;
                    shared.cancel(job, CURLE_WRITE_ERROR);
                }
            }
            // what arrives after the caller said stop is nobody's
        } else if (job.done) {
            return stoppedHere.value_or(job.result);
        } else {
            lock.unlock();
        }
        const Clock::time_point now = Clock::now();
        if (now < nextCheck) {
            continue;
        }
        nextCheck = now + kIdleCheck;
        if (!stoppedHere && connectedSeen && transfer.shouldGiveUp &&
            transfer.shouldGiveUp(job.heldBack(now))) {
            stoppedHere = CURLE_ABORTED_BY_CALLBACK;
            shared.cancel(job, CURLE_ABORTED_BY_CALLBACK);
        }
    }
}

} // namespace lks::http
