#pragma once
// A one-shot result handed from one thread to another: set once by the sender,
// polled without waiting or awaited with a deadline by the receiver. A sender
// dropped without setting closes it, so the receiver never waits for nothing.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/channel.h"  // RecvError, Received

namespace telvoro {

namespace detail {

template <class T>
struct OneshotState {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<T> value;
    bool sender_gone = false;
    bool receiver_gone = false;
    bool taken = false;
};

}  // namespace detail

template <class T>
class OneshotReceiver;

template <class T>
class OneshotSender {
public:
    OneshotSender() = default;
    OneshotSender(const OneshotSender&) = delete;
    OneshotSender& operator=(const OneshotSender&) = delete;
    OneshotSender(OneshotSender&&) noexcept = default;
    OneshotSender& operator=(OneshotSender&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~OneshotSender() { release(); }

    // Hands over the result; false when it was set already or nobody receives.
    bool set(T value) {
        if (!state_) return false;
        {
            std::lock_guard lock(state_->mutex);
            if (state_->value || state_->taken || state_->receiver_gone) return false;
            state_->value.emplace(std::move(value));
        }
        state_->done.notify_all();
        return true;
    }

private:
    template <class U>
    friend std::pair<OneshotSender<U>, OneshotReceiver<U>> make_oneshot();

    explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> state) : state_(std::move(state)) {}

    void release() {
        if (!state_) return;
        {
            std::lock_guard lock(state_->mutex);
            state_->sender_gone = true;
        }
        state_->done.notify_all();
        state_.reset();
    }

    std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
class OneshotReceiver {
public:
    OneshotReceiver() = default;
    OneshotReceiver(const OneshotReceiver&) = delete;
    OneshotReceiver& operator=(const OneshotReceiver&) = delete;
    OneshotReceiver(OneshotReceiver&&) noexcept = default;
    OneshotReceiver& operator=(OneshotReceiver&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~OneshotReceiver() { release(); }

    // The result when it is there (taking it); Empty while it is pending;
    // Closed when the sender left without one or it was taken already.
    Received<T> try_take() {
        if (!state_) return std::unexpected(RecvError::Closed);
        std::lock_guard lock(state_->mutex);
        return take_locked();
    }

    template <class Clock, class Duration>
    Received<T> wait_until(std::chrono::time_point<Clock, Duration> deadline) {
        if (!state_) return std::unexpected(RecvError::Closed);
        std::unique_lock lock(state_->mutex);
        state_->done.wait_until(lock, deadline, [&] {
            return state_->value.has_value() || state_->sender_gone || state_->taken;
        });
        return take_locked();
    }

    template <class Rep, class Period>
    Received<T> wait_for(std::chrono::duration<Rep, Period> limit) {
        return wait_until(std::chrono::steady_clock::now() + limit);
    }

private:
    template <class U>
    friend std::pair<OneshotSender<U>, OneshotReceiver<U>> make_oneshot();

    explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> state) : state_(std::move(state)) {}

    Received<T> take_locked() {
        if (state_->value) {
            T value = std::move(*state_->value);
            state_->value.reset();
            state_->taken = true;
            return value;
        }
        if (state_->sender_gone || state_->taken) return std::unexpected(RecvError::Closed);
        return std::unexpected(RecvError::Empty);
    }

    void release() {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        state_->receiver_gone = true;
    }

    std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot() {
    auto state = std::make_shared<detail::OneshotState<T>>();
    return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

}  // namespace telvoro
