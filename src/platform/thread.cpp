#include "platform/thread.h"

#include <algorithm>
#include <atomic>
#include <iostream>
#include <system_error>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <pthread.h>
#endif

#include "platform/crashreport.h"
#if defined(_WIN32)
#include "platform/windows/utf16.h"
#endif

namespace lks {

void nameThisThread(const ThreadName& name) {
#if defined(_WIN32)
    // Looked up at run time: Windows before 10 (1607) has no SetThreadDescription, and a
    // direct call would keep the launcher from starting there at all.
    using SetThreadDescriptionFn = HRESULT(WINAPI*)(HANDLE, PCWSTR);
    const HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    const auto setDescription =
        kernel ? reinterpret_cast<SetThreadDescriptionFn>(
                     reinterpret_cast<void*>(GetProcAddress(kernel, "SetThreadDescription")))
               : nullptr;
    if (setDescription) {
        setDescription(GetCurrentThread(), widen(name.full).c_str());
    }
#elif defined(__APPLE__)
    pthread_setname_np(name.full.c_str());
#else
    pthread_setname_np(pthread_self(), name.shortName.c_str());
#endif
}

namespace detail {

void runThreadBody(const ThreadName& name, const std::function<void()>& body,
                   const ThreadFailureHandler& onFailure) noexcept {
    nameThisThread(name);
    try {
        body();
    } catch (...) {
        const std::exception_ptr failure = std::current_exception();
        try {
            const std::string message = failureMessage(failure);
            std::cerr << "Exception in thread " << name.full
                      << (message.empty() ? "" : ": " + message) << std::endl;
            if (onFailure) {
                onFailure(failure);
            }
        } catch (...) {
            // The report itself failed (no memory, a handler that threw): what could be said
            // is on standard error, and the process must not end over it.
        }
    }
}

} // namespace detail

void runInParallel(const std::string& name, std::size_t count,
                   const std::function<void(std::size_t part)>& work) {
    std::vector<std::exception_ptr> failures(count);
    const auto part = [&](std::size_t index) {
        try {
            work(index);
        } catch (...) {
            failures[index] = std::current_exception();
        }
    };
    std::vector<std::thread> helpers;
    std::vector<std::size_t> notStarted;
    helpers.reserve(count);
    notStarted.reserve(count);
    for (std::size_t index = 1; index < count; ++index) {
        try {
            helpers.push_back(
                startThread(name + "-" + std::to_string(index), [&part, index] { part(index); }));
        } catch (const std::exception&) {
            notStarted.push_back(index); // no thread to be had (std::system_error, no memory)
        }
    }
    if (count > 0) {
        part(0);
    }
    for (const std::size_t index : notStarted) {
        part(index);
    }
    for (std::thread& helper : helpers) {
        helper.join();
    }
    for (const std::exception_ptr& failure : failures) {
        if (failure) {
            std::rethrow_exception(failure);
        }
    }
}

void forEachInParallel(const std::string& name, unsigned threads, std::size_t count,
                       const std::function<void(std::size_t index)>& job) {
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    std::exception_ptr firstFailure;
    const auto work = [&](std::size_t) {
        for (std::size_t index = next++; index < count && !failed; index = next++) {
            try {
                job(index);
            } catch (...) {
                if (!failed.exchange(true)) {
                    firstFailure = std::current_exception();
                }
            }
        }
    };
    runInParallel(name, std::clamp<std::size_t>(count, 1, std::max(threads, 1u)), work);
    if (firstFailure) {
        std::rethrow_exception(firstFailure);
    }
}

bool KeptThreads::run(std::function<void()> job) {
    std::unique_lock lock(mutex_);
    if (idle_ > handedOver_.size()) {
        handedOver_.push_back(std::move(job));
        lock.unlock();
        wake_.notify_one(); // after the unlock, so the woken thread does not wait for the lock
        return true;
    }
    const unsigned number = ++started_;
    lock.unlock();
    try {
        startDetachedThread(name_ + "-" + std::to_string(number),
                            [this, job = std::move(job)]() mutable { serve(std::move(job)); });
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

void KeptThreads::serve(std::function<void()> job) {
    for (;;) {
        job();
        job = nullptr;
        std::unique_lock lock(mutex_);
        ++idle_;
        // A job handed over is always taken: run() counts on an idle thread only under this
        // lock, and a thread that timed out has stopped counting itself before it lets go.
        const bool given = wake_.wait_for(lock, keepIdle_, [&] { return !handedOver_.empty(); });
        --idle_;
        if (!given) {
            return;
        }
        job = std::move(handedOver_.front());
        handedOver_.pop_front();
    }
}

} // namespace lks
