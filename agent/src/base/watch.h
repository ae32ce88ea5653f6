#pragma once
// A versioned watch: one writer stores a value and bumps its version; readers
// copy the latest value, wait for a version newer than the one they saw, or
// register a callback that is called after every change (an event loop posts
// its wake-up from there).
//
// The watch closes when its writer is dropped or closed; readers still see the
// last value, and a wait reports Closed once no newer version can come.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

namespace telvoro {

template <class T>
struct Versioned {
    T value;
    std::uint64_t version = 0;
};

enum class WatchWait { Changed, Timeout, Closed };

// Keeps a change callback registered; dropping it (or reset) removes the
// callback, and once that returns the callback is not running and never runs.
class WatchSubscription {
public:
    WatchSubscription() = default;
    explicit WatchSubscription(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
    WatchSubscription(const WatchSubscription&) = delete;
    WatchSubscription& operator=(const WatchSubscription&) = delete;
    WatchSubscription(WatchSubscription&& other) noexcept : cancel_(std::exchange(other.cancel_, {})) {}
    WatchSubscription& operator=(WatchSubscription&& other) noexcept {
        if (this != &other) {
            reset();
            cancel_ = std::exchange(other.cancel_, {});
        }
        return *this;
    }
    ~WatchSubscription() { reset(); }

    void reset() {
        if (cancel_) std::exchange(cancel_, {})();
    }

private:
    std::function<void()> cancel_;
};

namespace detail {

template <class T>
struct WatchState {
    explicit WatchState(T initial) : value(std::move(initial)) {}

    std::mutex mutex;
    std::condition_variable changed;
    T value;
    std::uint64_t version = 0;
    bool closed = false;

    // Separate from `mutex` so callbacks may read the watch.
    std::mutex callbacks_mutex;
    std::map<std::uint64_t, std::function<void()>> callbacks;
    std::uint64_t next_callback = 0;

    void notify() {
        changed.notify_all();
        std::lock_guard lock(callbacks_mutex);
        for (auto& [id, callback] : callbacks) callback();
    }
};

}  // namespace detail

template <class T>
class WatchReader {
public:
    WatchReader() = default;  // a reader of no watch: closed, holding T{} at version 0

    [[nodiscard]] Versioned<T> current() const {
        if (!state_) return {T{}, 0};
        std::lock_guard lock(state_->mutex);
        return {state_->value, state_->version};
    }
    [[nodiscard]] T get() const { return current().value; }
    [[nodiscard]] std::uint64_t version() const {
        if (!state_) return 0;
        std::lock_guard lock(state_->mutex);
        return state_->version;
    }
    [[nodiscard]] bool closed() const {
        if (!state_) return true;
        std::lock_guard lock(state_->mutex);
        return state_->closed;
    }

    // Waits until the version exceeds `seen`. Changed wins over Closed when the
    // last store was newer than `seen`.
    template <class Clock, class Duration>
    WatchWait wait_newer_until(std::uint64_t seen,
                               std::chrono::time_point<Clock, Duration> deadline) const {
        if (!state_) return WatchWait::Closed;
        std::unique_lock lock(state_->mutex);
        state_->changed.wait_until(lock, deadline,
                                   [&] { return state_->version > seen || state_->closed; });
        return outcome_locked(seen, WatchWait::Timeout);
    }

    template <class Rep, class Period>
    WatchWait wait_newer_for(std::uint64_t seen, std::chrono::duration<Rep, Period> limit) const {
        return wait_newer_until(seen, std::chrono::steady_clock::now() + limit);
    }

    WatchWait wait_newer(std::uint64_t seen) const {
        if (!state_) return WatchWait::Closed;
        std::unique_lock lock(state_->mutex);
        state_->changed.wait(lock, [&] { return state_->version > seen || state_->closed; });
        return outcome_locked(seen, WatchWait::Closed);
    }

    // Calls `callback` after every store and once when the watch closes, on the
    // writer's thread. It must be brief and must not drop its own subscription
    // (posting to an event loop is the intended use).
    [[nodiscard]] WatchSubscription on_change(std::function<void()> callback) const {
        if (!state_) return {};
        std::uint64_t id = 0;
        {
            std::lock_guard lock(state_->callbacks_mutex);
            id = state_->next_callback++;
            state_->callbacks.emplace(id, std::move(callback));
        }
        std::weak_ptr<detail::WatchState<T>> weak = state_;
        return WatchSubscription([weak, id] {
            if (auto state = weak.lock()) {
                std::lock_guard lock(state->callbacks_mutex);
                state->callbacks.erase(id);
            }
        });
    }

private:
    template <class U>
    friend class WatchWriter;

    explicit WatchReader(std::shared_ptr<detail::WatchState<T>> state) : state_(std::move(state)) {}

    WatchWait outcome_locked(std::uint64_t seen, WatchWait otherwise) const {
        if (state_->version > seen) return WatchWait::Changed;
        if (state_->closed) return WatchWait::Closed;
        return otherwise;
    }

    std::shared_ptr<detail::WatchState<T>> state_;
};

template <class T>
class WatchWriter {
public:
    explicit WatchWriter(T initial)
        : state_(std::make_shared<detail::WatchState<T>>(std::move(initial))) {}
    WatchWriter(const WatchWriter&) = delete;
    WatchWriter& operator=(const WatchWriter&) = delete;
    WatchWriter(WatchWriter&&) noexcept = default;
    WatchWriter& operator=(WatchWriter&& other) noexcept {
        if (this != &other) {
            close();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~WatchWriter() { close(); }

    [[nodiscard]] WatchReader<T> reader() const { return WatchReader<T>(state_); }

    // Replaces the value, bumps the version and wakes every waiter.
    void store(T value) {
        update([&](T& current) { current = std::move(value); });
    }

    // Changes the value in place under the watch's lock, then bumps and wakes.
    template <class Fn>
    void update(Fn&& change) {
        if (!state_) return;
        {
            std::lock_guard lock(state_->mutex);
            if (state_->closed) return;
            std::forward<Fn>(change)(state_->value);
            ++state_->version;
        }
        state_->notify();
    }

    [[nodiscard]] Versioned<T> current() const { return reader().current(); }

    // No further stores; waiters wake and see Closed.
    void close() {
        if (!state_) return;
        {
            std::lock_guard lock(state_->mutex);
            if (state_->closed) return;
            state_->closed = true;
        }
        state_->notify();
    }

private:
    std::shared_ptr<detail::WatchState<T>> state_;
};

template <class T>
std::pair<WatchWriter<T>, WatchReader<T>> make_watch(T initial) {
    WatchWriter<T> writer(std::move(initial));
    WatchReader<T> reader = writer.reader();
    return {std::move(writer), std::move(reader)};
}

}  // namespace telvoro
