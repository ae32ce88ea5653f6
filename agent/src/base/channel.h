#pragma once
// A multi-producer, single-consumer channel between threads.
//
// Sending never blocks (the queue is unbounded) and keeps the order of each
// sender. The receiver learns when every sender is gone, after it has taken
// what they sent; a sender learns when the receiver is gone. A receiver may
// also wait on a descriptor of its own at once (a stop's), without polling.

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <utility>

namespace telvoro {

// Why a receive gave nothing: nothing arrived (yet, or before the deadline),
// or nothing ever will because the other side is gone.
enum class RecvError { Empty, Closed };

template <class T>
using Received = std::expected<T, RecvError>;

namespace detail {

template <class T>
struct ChannelState {
    std::mutex mutex;
    std::condition_variable arrived;
    std::deque<T> queue;
    std::size_t senders = 0;
    bool receiver_alive = true;
    // Readable once something was sent or the last sender left: made when a
    // receiver first waits on a descriptor too.
    std::atomic<int> bell{-1};

    ChannelState() = default;
    ChannelState(const ChannelState&) = delete;
    ChannelState& operator=(const ChannelState&) = delete;
    ~ChannelState() {
        if (const int fd = bell.load(); fd >= 0) ::close(fd);
    }
    void ring() const {
        const int fd = bell.load();
        if (fd < 0) return;
        const std::uint64_t one = 1;
        (void)!::write(fd, &one, sizeof one);
    }
};

}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
public:
    Sender() = default;  // a sender of no channel: every send fails
    Sender(const Sender& other) : state_(other.state_) { attach(); }
    Sender& operator=(const Sender& other) {
        if (this != &other) {
            detach();
            state_ = other.state_;
            attach();
        }
        return *this;
    }
    Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
    Sender& operator=(Sender&& other) noexcept {
        if (this != &other) {
            detach();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~Sender() { detach(); }

    // Queues the value; false (and the value dropped) when the receiver is gone.
    bool send(T value) const {
        if (!state_) return false;
        {
            std::lock_guard lock(state_->mutex);
            if (!state_->receiver_alive) return false;
            state_->queue.push_back(std::move(value));
        }
        state_->arrived.notify_one();
        state_->ring();
        return true;
    }

    [[nodiscard]] bool receiver_gone() const {
        if (!state_) return true;
        std::lock_guard lock(state_->mutex);
        return !state_->receiver_alive;
    }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel();

    explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {
        attach();
    }
    void attach() {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        ++state_->senders;
    }
    void detach() {
        if (!state_) return;
        bool last = false;
        {
            std::lock_guard lock(state_->mutex);
            last = --state_->senders == 0;
        }
        if (last) {
            state_->arrived.notify_all();
            state_->ring();
        }
        state_.reset();
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
public:
    Receiver() = default;  // a receiver of no channel: always closed
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    Receiver(Receiver&& other) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            close();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~Receiver() { close(); }

    // Takes the oldest value without waiting.
    Received<T> try_receive() {
        if (!state_) return std::unexpected(RecvError::Closed);
        std::lock_guard lock(state_->mutex);
        return take_locked();
    }

    // Waits for a value until the deadline; Empty when it passed first.
    template <class Clock, class Duration>
    Received<T> receive_until(std::chrono::time_point<Clock, Duration> deadline) {
        if (!state_) return std::unexpected(RecvError::Closed);
        std::unique_lock lock(state_->mutex);
        state_->arrived.wait_until(lock, deadline, [&] {
            return !state_->queue.empty() || state_->senders == 0;
        });
        return take_locked();
    }

    // The same, and Empty as soon as `wake_fd` is readable (-1: never); waits
    // in poll() on it and the channel's bell, so it costs no wake-up of its
    // own. Without a bell (no descriptor could be made) it waits as above.
    template <class Clock, class Duration>
    Received<T> receive_until(std::chrono::time_point<Clock, Duration> deadline, int wake_fd) {
        if (!state_) return std::unexpected(RecvError::Closed);
        const int bell = wake_fd < 0 ? -1 : make_bell();
        if (bell < 0) return receive_until(deadline);
        for (;;) {
            {
                std::lock_guard lock(state_->mutex);
                std::uint64_t rung = 0;
                (void)!::read(bell, &rung, sizeof rung);
                auto taken = take_locked();
                if (taken || taken.error() == RecvError::Closed) return taken;
            }
            const auto left = deadline - Clock::now();
            if (left <= decltype(left)::zero()) return std::unexpected(RecvError::Empty);
            const auto millis = std::chrono::ceil<std::chrono::milliseconds>(left).count();
            pollfd fds[2] = {{bell, POLLIN, 0}, {wake_fd, POLLIN, 0}};
            (void)::poll(fds, 2, static_cast<int>(std::min<decltype(millis)>(millis, 60'000)));
            if (fds[1].revents != 0) {
                std::lock_guard lock(state_->mutex);
                return take_locked();
            }
        }
    }

    template <class Rep, class Period>
    Received<T> receive_for(std::chrono::duration<Rep, Period> limit) {
        return receive_until(std::chrono::steady_clock::now() + limit);
    }

    // Waits as long as it takes: a value, or Closed once every sender is gone.
    Received<T> receive() {
        if (!state_) return std::unexpected(RecvError::Closed);
        std::unique_lock lock(state_->mutex);
        state_->arrived.wait(lock, [&] { return !state_->queue.empty() || state_->senders == 0; });
        return take_locked();
    }

    // Refuses further sends; what was queued stays receivable.
    void close() {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        state_->receiver_alive = false;
    }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel();

    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

    int make_bell() {
        int fd = state_->bell.load();
        if (fd >= 0) return fd;
        std::lock_guard lock(state_->mutex);
        fd = state_->bell.load();
        if (fd < 0) {
            fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
            state_->bell.store(fd);
        }
        return fd;
    }

    Received<T> take_locked() {
        if (!state_->queue.empty()) {
            T value = std::move(state_->queue.front());
            state_->queue.pop_front();
            return value;
        }
        if (state_->senders == 0) return std::unexpected(RecvError::Closed);
        return std::unexpected(RecvError::Empty);
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
    auto state = std::make_shared<detail::ChannelState<T>>();
    return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace telvoro
