/*
 * Holds the tools with which the bridge's coroutines wait for HTTP answers, for the run loop and
 * for time to pass. Other threads reach the runtime through RuntimeGate; a ViewWatch turns changes
 * of the connection view into notices on an AsyncSignal. The waiting functions subscribe first,
 * then check their conditions and sleep on the signal, so a change in between still wakes them.
 */
#include "service/bridge_runtime.h"
#include "base/await.h"

#include <algorithm>

namespace telvoro {

namespace asio = boost::asio;

// ---- the runtime gate ----

void RuntimeGate::open(asio::io_context& io) {
    std::lock_guard lock(mutex_);
    io_ = &io;
    // A stop asked for before the context existed is carried out now.
    if (stop_asked_) io.stop();
}

bool RuntimeGate::post(std::function<void()> fn) {
    // The lock is held over the post, so close() cannot return while another thread is still using
    // the context. asio::post does not run fn inline, so fn never runs under this lock.
    std::lock_guard lock(mutex_);
    if (io_ == nullptr) return false;
    asio::post(*io_, std::move(fn));
    return true;
}

void RuntimeGate::close() {
    std::lock_guard lock(mutex_);
    io_ = nullptr;
}

void RuntimeGate::stop_runtime() {
    std::lock_guard lock(mutex_);
    stop_asked_ = true;
    if (io_ != nullptr) io_->stop();
}

// ---- signals and watches ----

asio::awaitable<bool> AsyncSignal::wait_until(MonoTime deadline) {
    // A notice that came before the wait is still marked here, so the coroutine does not sleep.
    // The result is true for a notice and false for the deadline, and reading it clears the mark.
    if (!notified_) {
        timer_.expires_at(deadline);
        co_await timer_.async_wait(kAwait);
    }
    co_return std::exchange(notified_, false);
}

ViewWatch::ViewWatch(BridgeRuntime& runtime, WatchReader<ConnectionView> view,
                     const std::shared_ptr<AsyncSignal>& signal)
    : view_(std::move(view)) {
    // The watch calls back on the run loop's thread; the signal lives on ours.
    subscription_ = view_.on_change([gate = runtime.gate, weak = std::weak_ptr<AsyncSignal>(signal)] {
        // The weak pointer lets a late callback do nothing once the waiting coroutine has released
        // its signal.
        gate->post([weak] {
            if (auto signal = weak.lock()) signal->notify();
        });
    });
}

ConnectionView ViewWatch::current() const {
    auto view = view_.get();
    // A closed view can bring no further change, so callers are told to stop.
    if (view_.closed()) view.stopping = true;
    return view;
}

void spawn_blocking(BridgeRuntime& runtime, std::function<void()> fn) {
    asio::post(runtime.pool, [fn = std::move(fn)] {
        try {
            // An exception that left a pool thread would end the program.
            fn();
        } catch (...) {
            // The operation's failure is its own business.
        }
    });
}

asio::awaitable<std::optional<Result<HttpAnswer>>> post_http(BridgeRuntime& runtime,
                                                            const WatchReader<ConnectionView>& view,
                                                            HttpRequest request) {
    auto signal = std::make_shared<AsyncSignal>(runtime.io.get_executor(), runtime.clock);
    auto result = std::make_shared<std::optional<Result<HttpAnswer>>>();
    HttpCall call = request_with_timeout(
        runtime.io, request,
        [result, signal](Result<HttpAnswer> answer) {
            *result = std::move(answer);
            signal->notify();
        },
        runtime.settings.tls);
    ViewWatch watch(runtime, view, signal);
    for (;;) {
        // Stopping is checked first, so it wins even over an answer that has already arrived.
        if (watch.current().stopping) {
            call.cancel();
            co_return std::nullopt;
        }
        if (*result) co_return std::move(**result);
        co_await signal->wait();
    }
}

// ---- the run loop's link ----

asio::awaitable<std::optional<ConnectionView>> publish_connection_event(BridgeRuntime& runtime,
                                                                       const BridgeLink& link,
                                                                       ConnectionEvent event) {
    // fetch_add returns the old value: if it was 4, this event gets 5, and the loop below waits
    // for a view stamped 5 or higher.
    const std::uint64_t stamp = link.stamps->fetch_add(1) + 1;
    auto signal = std::make_shared<AsyncSignal>(runtime.io.get_executor(), runtime.clock);
    ViewWatch watch(runtime, link.view, signal);
    if (!link.sender.send(StampedEvent{std::move(event), stamp})) co_return std::nullopt;
    for (;;) {
        auto view = link.view.get();
        if (view.stopping) co_return std::nullopt;
        // Checked before closed(), so an answer that is already there counts even if the view
        // closed right after it.
        if (view.stamp >= stamp) co_return view;
        if (link.view.closed()) co_return std::nullopt;
        co_await signal->wait();
    }
}

void send_loop_message(const BridgeLink& link, LoopMessage message) {
    (void)link.sender.send(std::move(message));
}

namespace {

// The stamp is left out, since it rises with events that change nothing a waiter cares about.
bool same_state(const ConnectionView& a, const ConnectionView& b) {
    return a.kind == b.kind && a.reason == b.reason;
}

}  // namespace

asio::awaitable<WaitEnd> wait_before_reconnect(BridgeRuntime& runtime, const BridgeLink& link,
                                               std::optional<std::chrono::milliseconds> delay) {
    auto signal = std::make_shared<AsyncSignal>(runtime.io.get_executor(), runtime.clock);
    ViewWatch watch(runtime, link.view, signal);
    const ConnectionView remembered = watch.current();
    const auto tick = runtime.settings.timings.liveness_tick;
    std::optional<MonoTime> deadline;
    if (delay) deadline = runtime.clock.now() + *delay;
    for (;;) {
        auto view = watch.current();
        if (view.stopping) co_return WaitEnd::Stop;
        if (!same_state(view, remembered)) co_return WaitEnd::Done;
        auto now = runtime.clock.now();
        if (deadline && now >= *deadline) co_return WaitEnd::Done;
        MonoTime sleep_end = now + tick;
        // With a 30 s tick and a 70 s delay the sleeps end at 30, 60 and 70 s, and each sends a
        // tick to the run loop.
        if (deadline) sleep_end = std::min(sleep_end, *deadline);
        for (;;) {
            bool changed = co_await signal->wait_until(sleep_end);
            if (!changed) {
                send_loop_message(link, BridgeTick{});
                break;
            }
            // A view that only raised its stamp keeps the same sleep going.
            auto seen = watch.current();
            if (seen.stopping || !same_state(seen, remembered)) break;
        }
    }
}

asio::awaitable<WaitEnd> wait_then_retry_due(BridgeRuntime& runtime, const BridgeLink& link,
                                             std::chrono::milliseconds delay) {
    const auto remembered = link.view.get();
    WaitEnd end = co_await wait_before_reconnect(runtime, link, delay);
    if (end == WaitEnd::Stop) co_return WaitEnd::Stop;
    // If the state changed during the wait, the retry no longer belongs to it and no event is
    // sent.
    if (!same_state(link.view.get(), remembered)) co_return WaitEnd::Done;
    auto view = co_await publish_connection_event(runtime, link, ConnectionEvent::retry_due());
    co_return view ? WaitEnd::Done : WaitEnd::Stop;
}

}  // namespace telvoro
