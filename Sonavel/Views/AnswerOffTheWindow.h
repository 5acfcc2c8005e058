#pragma once

#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace sonavel {

// A call the window makes that may wait on the desktop without end: a keyring kept locked puts its
// password prompt up, and the call waits until someone answers it (a prompt on a screen nobody
// looks at, or a prompter that never shows, holds it for good). Run on a thread of its own, it
// keeps the window drawing and answering. `call`'s result comes back when it came within `moment`
// (an answering keyring takes far less); otherwise none, and `late` gets it on the main thread once
// it comes, unless `receiver` is gone by then. `call` must own what it uses: it may outlive the
// caller's objects.
template <typename T>
std::optional<T> answerOffTheWindow(std::chrono::milliseconds moment, QObject* receiver, std::function<T()> call,
                                    std::function<void(T)> late) {
    struct State {
        std::mutex mutex;
        std::condition_variable answered;
        std::optional<T> value;
        bool abandoned = false;
        QPointer<QObject> receiver;  // read on the main thread only
        std::function<void(T)> late;
    };
    auto state = std::make_shared<State>();
    state->receiver = receiver;
    state->late = std::move(late);
    std::thread([state, call = std::move(call)] {
        T value = call();
        std::unique_lock lock(state->mutex);
        if (!state->abandoned) {
            state->value = std::move(value);
            state->answered.notify_all();
            return;
        }
        lock.unlock();
        if (QCoreApplication* app = QCoreApplication::instance())
            QMetaObject::invokeMethod(
                app,
                [state, value = std::move(value)] {
                    if (state->receiver && state->late) state->late(value);
                },
                Qt::QueuedConnection);
    }).detach();
    std::unique_lock lock(state->mutex);
    if (state->answered.wait_for(lock, moment, [&] { return state->value.has_value(); })) return std::move(state->value);
    state->abandoned = true;
    return std::nullopt;
}

}  // namespace sonavel
