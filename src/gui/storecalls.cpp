#include "gui/storecalls.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>

#include <QMetaObject>
#include <QPointer>

#include "platform/thread.h"

namespace lks {
namespace {

// One thread for the window's store calls, so that they keep their order. It lives as long
// as the process: a call may still wait on a keyring prompt when the window closes.
class StoreThread {
public:
    StoreThread() {
        startDetachedThread("Store-Thread", [this] { run(); });
    }

    void post(std::function<void()> job) {
        std::lock_guard hold(lock_);
        jobs_.push_back(std::move(job));
        ready_.notify_one();
    }

private:
    [[noreturn]] void run() {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock hold(lock_);
                ready_.wait(hold, [&] { return !jobs_.empty(); });
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            job();
        }
    }

    std::mutex lock_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> jobs_;
};

StoreThread& storeThread() {
    static auto* thread = new StoreThread;
    return *thread;
}

} // namespace

void runStoreCall(QObject* receiver, std::function<std::function<void()>()> call) {
    // The answer travels through an object of the window thread that the job keeps alive
    // until it has posted; the receiver is checked there, on the window thread.
    const std::shared_ptr<QObject> courier(new QObject,
                                           [](QObject* object) { object->deleteLater(); });
    std::function<void(const std::function<void()>&)> deliver =
        [alive = QPointer<QObject>(receiver)](const std::function<void()>& then) {
            if (alive) {
                then();
            }
        };
    storeThread().post([courier, call = std::move(call), deliver = std::move(deliver)]() mutable {
        std::function<void()> then;
        try {
            then = call();
        } catch (...) {
            then = [failure = std::current_exception()] { std::rethrow_exception(failure); };
        }
        QMetaObject::invokeMethod(
            courier.get(),
            [deliver = std::move(deliver), then = std::move(then)] { deliver(then); },
            Qt::QueuedConnection);
    });
}

} // namespace lks
