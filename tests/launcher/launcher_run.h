#pragma once
// Plays the window's part: runs one LKSLauncher on a thread of its own with the two
// channels, records every wait instead of sleeping it, and hands the test the messages.

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "launcher/launcher.h"

namespace lks::testing {

class LauncherRun {
public:
    // stackBytes: the launcher thread's stack size; 0 for the system's default.
    explicit LauncherRun(std::size_t stackBytes = 0);
    // Ends a launcher still waiting for the window, then waits for its thread.
    ~LauncherRun();
    LauncherRun(const LauncherRun&) = delete;
    LauncherRun& operator=(const LauncherRun&) = delete;

    LKSLauncher& launcher();
    // What the window posts.
    void post(Message message);
    void postCredentials(const std::string& user, const std::string& password, bool remember);

    // Runs start(), or a request made from Off (for LaunchGame), on the launcher thread.
    void start();
    void startAt(const std::string& state, StateArgs args = {});

    // Waits until the launcher thread has ended (a hang guard, not a speed check). The
    // launcher ends after Off or when the window answers a reading point with something it
    // cannot take; `failure` then holds what escaped start().
    bool finish(std::chrono::seconds guard = std::chrono::seconds(120));
    // Posts what no reading point accepts as credentials, so a launcher waiting at
    // GetCredentials stops there; then finish().
    bool stopAtCredentials(std::chrono::seconds guard = std::chrono::seconds(120));

    // Every message on launcherToGui so far, taken off the channel.
    std::vector<Message> messages();
    std::exception_ptr failure() const;
    // Every wait the launcher asked for, in order.
    std::vector<std::chrono::milliseconds> sleeps() const;
    // Where the sleeper's frame was on the stack at each wait.
    std::vector<std::uintptr_t> sleepStackAddresses() const;

    // What the test and the launcher thread share; outlives a run its test abandons.
    struct Shared;

private:
    void run(std::function<void(LKSLauncher&)> body);

    std::shared_ptr<Shared> shared_;
    std::size_t stackBytes_;
    bool started_ = false;
};

// Readable form of a message sequence for failure output.
std::string describeAll(const std::vector<Message>& messages);

Message status(std::string_view text);
Message error(std::string_view text);
Message bare(MessageCode code);
Message record(Message::Record elements);

} // namespace lks::testing
