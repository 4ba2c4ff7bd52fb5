#pragma once
// The saved-login store, called from the window thread without waiting for it: a store call
// may wait minutes for the player to answer a keyring prompt, and the window must go on
// painting meanwhile. Calls run one after another on one background thread, in the order
// they were made; each result comes back to the window thread, and is dropped when the
// object that asked is gone by then.

#include <functional>
#include <utility>

#include <QObject>

namespace lks {

// Runs `call` on the store thread; the function it returns then runs on the window thread
// while `receiver` lives. A failure of `call` is rethrown there, to the window's handler.
void runStoreCall(QObject* receiver, std::function<std::function<void()>()> call);

template <typename Result, typename Call, typename Done>
void callStore(QObject* receiver, Call call, Done done) {
    runStoreCall(
        receiver,
        [call = std::move(call), done = std::move(done)]() mutable -> std::function<void()> {
            Result result = call();
            return [done = std::move(done), result = std::move(result)]() mutable { done(result); };
        });
}

} // namespace lks
