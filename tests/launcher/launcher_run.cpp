/*
 * Runs one LKSLauncher on a detached pthread with a chosen stack size, wired to two message
 * channels that play the window's part. The constructor builds the launcher and gives it a sleeper
 * that records each requested wait and the stack address of its own frame, then sleeps for no more
 * than 2 ms. run() may be called once, through start() or startAt(). finish() polls a done flag
 * that the thread sets when its body returns or throws. The destructor keeps posting none messages
 * until that flag is set. Everything the thread touches lives in one shared block that both sides
 * hold.
 */
#include "launcher_run.h"

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <pthread.h>

#include "launcher/channel.h"

namespace lks::testing {

// failure, sleeps and stackAddresses are read and written under mutex. done is atomic so that
// finish() can poll it without taking the lock.
struct LauncherRun::Shared {
    MessageChannel guiToLauncher;
    MessageChannel launcherToGui;
    std::unique_ptr<LKSLauncher> launcher;
    std::function<void(LKSLauncher&)> body;
    std::atomic<bool> done{false};
    mutable std::mutex mutex;
    std::exception_ptr failure;
    std::vector<std::chrono::milliseconds> sleeps;
    std::vector<std::uintptr_t> stackAddresses;
};

namespace {

void* launcherThread(void* argument) {
    // The thread owns a share of the state, so a run abandoned by its test stays valid.
    auto* shared = static_cast<std::shared_ptr<LauncherRun::Shared>*>(argument);
    // Moving out of the heap-allocated shared_ptr and deleting it leaves this thread as an owner
    // for its whole life, so the block outlives a LauncherRun destroyed while the launcher still
    // runs.
    std::shared_ptr<LauncherRun::Shared> state = std::move(*shared);
    delete shared;
    // An exception is stored rather than allowed to leave the thread function, where it would
    // terminate the whole test process.
    try {
        state->body(*state->launcher);
    } catch (...) {
        std::lock_guard lock(state->mutex);
        state->failure = std::current_exception();
    }
    // done is set only after any failure is stored, so a test that sees done can read failure()
    // and find it already filled in.
    state->done.store(true);
    return nullptr;
}

} // namespace

LauncherRun::LauncherRun(std::size_t stackBytes)
    : shared_(std::make_shared<Shared>()), stackBytes_(stackBytes) {
    shared_->launcher =
        std::make_unique<LKSLauncher>(shared_->guiToLauncher, shared_->launcherToGui);
    Shared* state = shared_.get();
    // The lambda captures a raw pointer, not a shared_ptr, so the launcher held inside Shared does
    // not keep its own Shared alive.
    shared_->launcher->setSleeper([state](std::chrono::milliseconds duration) {
        // The address of this local stands for the stack depth of the wait; the queue test
        // compares these addresses across passes.
        volatile char marker = 0;
        {
            std::lock_guard lock(state->mutex);
            state->sleeps.push_back(duration);
            state->stackAddresses.push_back(reinterpret_cast<std::uintptr_t>(&marker));
        }
        // Polling loops still give the other threads a moment.
        std::this_thread::sleep_for(std::min(duration, std::chrono::milliseconds(2)));
    });
}

LauncherRun::~LauncherRun() {
    if (!started_) {
        return;
    }
    // Whatever point the launcher waits at, "none" moves it towards its end: a cancel at
    // the two-step dialog, a No to the retry question, a failure at GetCredentials.
    for (int attempt = 0; attempt < 5 && !shared_->done.load(); ++attempt) {
        shared_->guiToLauncher.post(Message::none());
        finish(std::chrono::seconds(10));
    }
}

LKSLauncher& LauncherRun::launcher() {
    return *shared_->launcher;
}

void LauncherRun::post(Message message) {
    shared_->guiToLauncher.post(std::move(message));
}

void LauncherRun::postCredentials(const std::string& user, const std::string& password,
                                  bool remember) {
    post(Message::record({user, password, remember}));
}

void LauncherRun::run(std::function<void(LKSLauncher&)> body) {
    // A second run, whether through start() or startAt(), throws before any thread is made.
    if (started_) {
        throw std::logic_error("A launcher run starts once");
    }
    started_ = true;
    shared_->body = std::move(body);
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    // With 0 the attribute is left alone, and pthread uses its default stack size.
    if (stackBytes_ != 0) {
        pthread_attr_setstacksize(&attributes, stackBytes_);
    }
    // Nothing ever joins the thread; its end is seen only through done.
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    // The new shared_ptr is deleted by launcherThread, or here below if the thread cannot be
    // created.
    auto* argument = new std::shared_ptr<Shared>(shared_);
    const int error = pthread_create(&thread, &attributes, &launcherThread, argument);
    pthread_attr_destroy(&attributes);
    if (error != 0) {
        delete argument;
        throw std::runtime_error("Cannot start the launcher thread");
    }
}

void LauncherRun::start() {
    run([](LKSLauncher& launcher) { launcher.start(); });
}

void LauncherRun::startAt(const std::string& state, StateArgs args) {
    run([state, args](LKSLauncher& launcher) { launcher.request(state, args); });
}

bool LauncherRun::finish(std::chrono::seconds guard) {
    const auto giveUp = std::chrono::steady_clock::now() + guard;
    // Polls every 2 ms. On timeout it returns false, and the thread keeps running.
    while (!shared_->done.load()) {
        if (std::chrono::steady_clock::now() > giveUp) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

bool LauncherRun::stopAtCredentials(std::chrono::seconds guard) {
    // LAUNCHER_EXIT is not a credentials record, so a launcher waiting at GetCredentials stops
    // instead of logging in again.
    post(Message::bare(LAUNCHER_EXIT));
    return finish(guard);
}

std::vector<Message> LauncherRun::messages() {
    std::vector<Message> taken;
    // tryTake does not wait: the loop drains what is queued now and stops at the first empty take.
    while (auto message = shared_->launcherToGui.tryTake()) {
        taken.push_back(std::move(*message));
    }
    return taken;
}

std::exception_ptr LauncherRun::failure() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->failure;
}

std::vector<std::chrono::milliseconds> LauncherRun::sleeps() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->sleeps;
}

std::vector<std::uintptr_t> LauncherRun::sleepStackAddresses() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->stackAddresses;
}

std::string describeAll(const std::vector<Message>& messages) {
    std::string text;
    for (const Message& message : messages) {
        text += "  " + describe(message) + "\n";
    }
    return text;
}

Message status(std::string_view text) {
    return statusMessage(std::string(text));
}

Message error(std::string_view text) {
    return errorMessage(std::string(text));
}

Message bare(MessageCode code) {
    return Message::bare(code);
}

Message record(Message::Record elements) {
    return Message::record(std::move(elements));
}

} // namespace lks::testing
