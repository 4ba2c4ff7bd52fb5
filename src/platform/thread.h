#pragma once
// Every thread our code starts goes through startThread or startDetachedThread: it is named
// where debuggers, crash dumps and `top -H` show it, and a failure that escapes its body is
// reported instead of ending the process through std::terminate without a word.
//
// The threads of the launcher process, who starts each, what it owns and how it ends:
//
// - Window thread (the process's first): main() in start.cpp. Owns every Qt object: the
//   frame, its panel, dialogs, the news view. A failure escaping an event handler goes to the
//   window's failure handler (the crash report, then the fatal error box). Ends when the
//   window closes; then endProcess() ends the process, stopping every thread below where it is.
// - "Launcher-Thread": started by main(), detached. Owns the LKSLauncher state machine and
//   the login exchange; talks to the window only through the two message channels. Ends when
//   the chain of states comes to rest, or with the process. Its crash guard writes the crash
//   report and posts the fatal error to the window.
// - "Patcher-Thread": started by LKSLauncher::runPatch for each patch run, detached so it
//   never holds the process open. Owns the run (the file queue, the failed-file list, the
//   progress reports); the launcher thread waits for its summary. Ends when every file is
//   processed; a failure becomes the summary's reason.
// - "Patcher-Worker-N" ("PatchWorker-N" where names are short): patchFileJobCount of them
//   (at least c + c/2 for c logical processors, at least the files a run keeps in flight),
//   started by Patch, detached. Each takes files from the run's queue and owns the file it
//   updates; it waits for that file's transfers on the transfer engine and takes a CPU slot
//   for its hashing, decoding and patching. Ends when the queue is empty; a file's failure is
//   logged and the file counted as not up to date.
// - "Transfer-Engine": started by the first request that asks for the engine's shared
//   connections (http::performOnEngine), detached. Owns the libcurl multi handle, its
//   connections and every transfer on it; hands each transfer's bytes to the thread that
//   asked for it. Lives as long as the process.
// - "Store-Thread": started by the window's first saved-login call (gui/storecalls.cpp),
//   detached. Owns the queue of store calls, which it runs in order so a keyring prompt never
//   blocks the window; each answer goes back to the window thread. Lives as long as the process.
// - "News-Fetch": started by NewsView::setUrl, detached. Owns one fetch of the news page and
//   posts the page to the window thread. Ends when the page arrived or a time limit passed.
// - "Proxy-Lookup": started by http::proxyFor when the desktop's proxy settings are asked
//   about a host not asked about lately, detached. Owns that one libproxy call (which may
//   fetch a PAC file); the request waits for it at most the lookup limit and then goes
//   direct. Ends when libproxy returns.
// - "Keyring-Call": started for each libsecret call (platform/linux), detached. Owns that
//   one call and its cancellation; the caller waits for it at most the call's limit and then
//   cancels it. Ends when the library returns.
// - "Bz2-Stream-N": kept threads (KeptThreads) that serve the Bz2ParallelStreamDecompressors
//   as their queued blocks need workers, each decoding queued blocks of one stream until that
//   decompressor is destroyed, which waits for them to leave it; an idle one is kept a few
//   seconds for the next stream, then ends. Detached.
// - Parts of one computation, through runInParallel, joined before the call returns; each
//   works on its share of the caller's data, and a failure reaches the caller:
//   "Bz2-Compress-N" and "Bz2-Decode-N" (bz2_detail::compressInBlocks and
//   decompressParallel), "Bsdiff-Index-N" (OldFileIndex), "Bsdiff-Scan-N" (making a patch in
//   slices) and "Bsdiff-Extra-1" (applying a patch: the extra block beside the diff block).
// - On Windows, the update library (WinSparkle) runs threads of its own; its callbacks only
//   post to the launcher's channel.
//
// The tools use the same helpers: the release tool's "Release-Job-N" (forEachInParallel) and
// the demo service's "Demo-Listen-N", one per port, joined when the service stops.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace lks {

struct ThreadName {
    // `full` everywhere the system allows it; `shortName` where names are limited to 15 bytes
    // (Linux), so that a long name is not refused there.
    ThreadName(const char* name) : ThreadName(std::string(name)) {}
    ThreadName(std::string name) : full(std::move(name)), shortName(full.substr(0, 15)) {}
    ThreadName(std::string name, std::string osName)
        : full(std::move(name)), shortName(std::move(osName)) {}

    std::string full;
    std::string shortName;
};

// What becomes of a failure that escapes a thread's body. Without one, the failure ends that
// thread alone, with its line on standard error: crash.txt is written only by the launcher
// thread's crash guard and the window's failure handler, which also tell the player.
using ThreadFailureHandler = std::function<void(const std::exception_ptr& failure)>;

// Names the calling thread. Failures are ignored: a name is a help, never a condition for
// running.
void nameThisThread(const ThreadName& name);

namespace detail {
// Names the thread, runs `body`, and reports a failure escaping it: the line "Exception in
// thread NAME: MESSAGE" on standard error, then `onFailure` when there is one.
// Nothing escapes, also when the report itself fails.
void runThreadBody(const ThreadName& name, const std::function<void()>& body,
                   const ThreadFailureHandler& onFailure) noexcept;
} // namespace detail

// Starts `body` on a new thread that the caller joins. Throws std::system_error when the
// system cannot start a thread.
template <typename Body>
[[nodiscard]] std::thread startThread(ThreadName name, Body body,
                                      ThreadFailureHandler onFailure = {}) {
    return std::thread([name = std::move(name), body = std::move(body),
                        onFailure = std::move(onFailure)]() mutable {
        detail::runThreadBody(
            name, [&body] { body(); }, onFailure);
    });
}

// The same for a thread nobody joins, so that it never holds the process open.
template <typename Body>
void startDetachedThread(ThreadName name, Body body, ThreadFailureHandler onFailure = {}) {
    startThread(std::move(name), std::move(body), std::move(onFailure)).detach();
}

// Runs work(0) ... work(count - 1) at once: part 0 on the calling thread, the others on
// threads named "NAME-1", "NAME-2", ..., and returns when every part has ended. A part whose
// thread cannot be started runs on the calling thread afterwards: fewer threads only means
// slower. Rethrows the failure of the lowest-numbered part that failed.
void runInParallel(const std::string& name, std::size_t count,
                   const std::function<void(std::size_t part)>& work);

// Runs job(0) ... job(count - 1) on up to `threads` threads through runInParallel, each
// thread taking the next index in turn. The first failure keeps further jobs from starting
// and is rethrown once every thread has stopped.
void forEachInParallel(const std::string& name, unsigned threads, std::size_t count,
                       const std::function<void(std::size_t index)>& job);

// Threads kept for jobs that come again and again: starting and ending a thread for each
// costs more than a short job itself. A job runs on an idle kept thread, or on a new one
// named "NAME-N"; a thread idle for `keepIdle` ends. Never destroy one while a thread serves
// it: keep it for the life of the process.
class KeptThreads {
public:
    KeptThreads(std::string name, std::chrono::milliseconds keepIdle)
        : name_(std::move(name)), keepIdle_(keepIdle) {}
    KeptThreads(const KeptThreads&) = delete;
    KeptThreads& operator=(const KeptThreads&) = delete;

    // Hands the job to a thread. False when there was no idle one and none could be started:
    // the job has not run and never will.
    bool run(std::function<void()> job);

private:
    void serve(std::function<void()> job);

    const std::string name_;
    const std::chrono::milliseconds keepIdle_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> handedOver_;
    unsigned idle_ = 0;
    unsigned started_ = 0;
};

} // namespace lks
