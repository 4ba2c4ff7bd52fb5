#pragma once
// The launcher's waits (patch polling, the pause before hiding, game polling, the login
// queue) go through one swappable function so tests can record them instead of waiting.

#include <chrono>
#include <functional>
#include <thread>

namespace lks {

using Sleeper = std::function<void(std::chrono::milliseconds)>;

inline void realSleep(std::chrono::milliseconds duration) {
    std::this_thread::sleep_for(duration);
}

} // namespace lks
