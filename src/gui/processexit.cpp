/*
 * Keeps one process-wide list of clean-up functions and ends the process through it: atProcessExit
 * appends under a mutex, and endProcess takes the list, runs it newest first, flushes the C++ and
 * C streams and leaves with _Exit.
 */
#include "gui/processexit.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <vector>

namespace lks {
namespace {

// Never destroyed: both are used while the process ends.
std::mutex& exitCleanupMutex() {
    static auto* mutex = new std::mutex;
    return *mutex;
}

std::vector<void (*)()>& exitCleanups() {
    static auto* cleanups = new std::vector<void (*)()>;
    return *cleanups;
}

} // namespace

void atProcessExit(void (*cleanup)()) {
    std::lock_guard lock(exitCleanupMutex());
    exitCleanups().push_back(cleanup);
}

void endProcess(int status) {
    std::vector<void (*)()> cleanups;
    {
        std::lock_guard lock(exitCleanupMutex());
        // Swapping lets the clean-ups run outside the lock, so one that calls atProcessExit cannot
        // deadlock on the mutex.
        cleanups.swap(exitCleanups());
    }
    for (auto it = cleanups.rbegin(); it != cleanups.rend(); ++it) {
        (*it)();
    }
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    std::_Exit(status);
}

} // namespace lks
