#include "net/transferengine.h"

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
constexpr std::size_t kResumeAt = kPauseAt / 4;
constexpr auto kIdleCheck = std::chrono::milliseconds(100);
// The engine's own wait when nothing happens; curl shortens it for its own timers, and a new
// request wakes it at once.
constexpr int kPollMillis = 1000;

struct Piece {
    bool header = false;
    std::string bytes;
};

// One transfer as both threads see it. Lives on the caller's stack; the engine drops every
// pointer to it before it marks it done.
struct Job {
    std::uint64_t id = 0;
    CURL* handle = nullptr;

    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Piece> pieces;
    std::size_t queuedBytes = 0;
    bool paused = false;
    bool connected = false;
    bool done = false;
    CURLcode result = CURLE_OK;

    void finish(CURLcode code) {
        std::lock_guard lock(mutex);
        done = true;
        result = code;
        changed.notify_all();
    }
};

size_t queuePiece(Job& job, bool header, const char* data, size_t length) {
    std::lock_guard lock(job.mutex);
    if (!header && job.queuedBytes >= kPauseAt) {
        // curl keeps this piece and hands it over again once the caller asks for more.
        job.paused = true;
        return CURL_WRITEFUNC_PAUSE;
    }
    job.pieces.push_back(Piece{header, std::string(data, length)});
    job.queuedBytes += length;
    job.changed.notify_all();
    return length;
}

size_t queueHeader(char* data, size_t size, size_t count, void* user) {
    return queuePiece(*static_cast<Job*>(user), true, data, size * count);
}

size_t queueBody(char* data, size_t size, size_t count, void* user) {
    return queuePiece(*static_cast<Job*>(user), false, data, size * count);
}

int markConnected(void* user, char*, char*, int, int) {
    auto& job = *static_cast<Job*>(user);
    std::lock_guard lock(job.mutex);
    job.connected = true;
    job.changed.notify_all();
    return CURL_PREREQFUNC_OK;
}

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

    void submit(Job& job) {
        {
            std::lock_guard lock(mutex_);
            job.id = nextId_++;
            incoming_.push_back(&job);
        }
        curl_multi_wakeup(multi_);
    }

    void cancel(std::uint64_t id, CURLcode result) {
        {
            std::lock_guard lock(mutex_);
            cancels_.emplace_back(id, result);
        }
        curl_multi_wakeup(multi_);
    }

    void resume(std::uint64_t id) {
        {
            std::lock_guard lock(mutex_);
            resumes_.push_back(id);
        }
        curl_multi_wakeup(multi_);
    }

private:
    void run() {
        while (true) {
            takeRequests();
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
            curl_multi_poll(multi_, nullptr, 0, kPollMillis, nullptr);
        }
    }

    // Requests are matched by id, never by address: a request about a transfer that has
    // already ended finds nothing, even if a new one now lives where it lived.
    void takeRequests() {
        std::vector<Job*> incoming;
        std::vector<std::pair<std::uint64_t, CURLcode>> cancels;
        std::vector<std::uint64_t> resumes;
        {
            std::lock_guard lock(mutex_);
            incoming.swap(incoming_);
            cancels.swap(cancels_);
            resumes.swap(resumes_);
        }
        for (const auto& [id, result] : cancels) {
            const auto found = active_.find(id);
            if (found != active_.end()) {
                Job* job = found->second;
                active_.erase(found);
                curl_multi_remove_handle(multi_, job->handle);
                job->finish(result);
            }
        }
        for (const std::uint64_t id : resumes) {
            const auto found = active_.find(id);
            if (found != active_.end()) {
                curl_easy_pause(found->second->handle, CURLPAUSE_CONT);
            }
        }
        for (Job* job : incoming) {
            if (curl_multi_add_handle(multi_, job->handle) != CURLM_OK) {
                job->finish(CURLE_OUT_OF_MEMORY);
                continue;
            }
            active_.emplace(job->id, job);
        }
    }

    CURLM* multi_;
    std::mutex mutex_;
    std::uint64_t nextId_ = 1;
    std::vector<Job*> incoming_;
    std::vector<std::pair<std::uint64_t, CURLcode>> cancels_;
    std::vector<std::uint64_t> resumes_;
    // Touched by the engine's thread alone.
    std::unordered_map<std::uint64_t, Job*> active_;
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

CURLcode performOnEngine(const EngineTransfer& transfer) {
    Engine& shared = engine();
    if (!shared.usable()) {
        return CURLE_OUT_OF_MEMORY;
    }
    Job job;
    job.handle = transfer.handle;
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
    shared.submit(job);

    std::optional<CURLcode> stoppedHere;
    bool connectedSeen = false;
    while (true) {
        std::unique_lock lock(job.mutex);
        job.changed.wait_for(lock, kIdleCheck, [&] {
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
            const bool resume = job.paused && job.queuedBytes <= kResumeAt;
            if (resume) {
                job.paused = false;
            }
            lock.unlock();
            if (resume) {
                shared.resume(job.id);
            }
            if (stoppedHere) {
                continue; // what arrives after the caller said stop is nobody's
            }
            const curl_write_callback handler = piece.header ? transfer.onHeader : transfer.onBody;
            void* data = piece.header ? transfer.headerData : transfer.bodyData;
            const size_t length = piece.bytes.size();
            if (handler(piece.bytes.data(), 1, length, data) != length) {
                stoppedHere = CURLE_WRITE_ERROR;
                shared.cancel(job.id, CURLE_WRITE_ERROR);
            }
            continue;
        }
        if (job.done) {
            return stoppedHere.value_or(job.result);
        }
        lock.unlock();
        if (!stoppedHere && connectedSeen && transfer.isIdleTooLong && transfer.isIdleTooLong()) {
            stoppedHere = CURLE_ABORTED_BY_CALLBACK;
            shared.cancel(job.id, CURLE_ABORTED_BY_CALLBACK);
        }
    }
}

} // namespace lks::http
