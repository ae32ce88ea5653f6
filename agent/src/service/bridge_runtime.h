#pragma once
// Inside the bridge only (it includes Boost.Asio): the bridge thread's runtime,
// an io_context with a pool for blocking handler operations, and the awaitable
// helpers its driver, session and tasks share: signals, blocking jobs, HTTP
// calls that give way to a stop, the run-loop waits and the registration.

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/clock.h"
#include "base/clock_timer.h"
#include "core/loop_message.h"
#include "service/bridge.h"
#include "service/http_client.h"
#include "service/registration.h"

namespace telvoro {

// Lets other threads post into the runtime while it exists; once closed, posts
// are dropped.
class RuntimeGate {
public:
    void open(boost::asio::io_context& io);
    bool post(std::function<void()> fn);
    void close();
    // Stops the runtime now, or as soon as it opens.
    void stop_runtime();

private:
    std::mutex mutex_;
    boost::asio::io_context* io_ = nullptr;
    bool stop_asked_ = false;
};

struct BridgeRuntime {
    boost::asio::io_context& io;
    boost::asio::thread_pool& pool;
    std::shared_ptr<RuntimeGate> gate;
    const BridgeSettings& settings;
    const Clock& clock;  // the settings' clock, else the real one
    RandomUnit random;
};

// A wake-up for one waiting coroutine; notify() is called on the runtime's thread.
class AsyncSignal {
public:
    AsyncSignal(boost::asio::any_io_executor executor, const Clock& clock) : timer_(std::move(executor), clock) {}

    void notify() {
        notified_ = true;
        timer_.cancel();
    }
    // True when notified (now or since the last wait), false when the deadline passed first.
    boost::asio::awaitable<bool> wait_until(MonoTime deadline);
    boost::asio::awaitable<void> wait() { co_await wait_until(MonoTime::max()); }

private:
    ClockTimer timer_;
    bool notified_ = false;
};

// Notifies a signal after every change of the run loop's view.
class ViewWatch {
public:
    ViewWatch(BridgeRuntime& runtime, WatchReader<ConnectionView> view, const std::shared_ptr<AsyncSignal>& signal);
    // The view now; a closed watch (the run loop is gone) reads as stopping.
    [[nodiscard]] ConnectionView current() const;

private:
    WatchReader<ConnectionView> view_;
    WatchSubscription subscription_;
};

// Runs `fn` on the blocking pool; none when it threw or the deadline passed first
// (its late result is then dropped).
//
// g++ 12 destroys a closure or aggregate temporary built inside a co_await
// expression twice, and miscompiles some co_await expressions used directly as
// conditions; so callers name such arguments first, and await into a variable
// before testing it.
template <class Fn>
boost::asio::awaitable<std::optional<std::invoke_result_t<Fn&>>> run_blocking(
    BridgeRuntime& runtime, Fn fn, MonoTime deadline = MonoTime::max()) {
    using R = std::invoke_result_t<Fn&>;
    struct Job {
        std::optional<R> value;
        bool done = false;
        std::shared_ptr<AsyncSignal> signal;
    };
    auto job = std::make_shared<Job>();
    job->signal = std::make_shared<AsyncSignal>(runtime.io.get_executor(), runtime.clock);
    boost::asio::post(runtime.pool, [fn = std::move(fn), job, gate = runtime.gate]() mutable {
        std::optional<R> value;
        try {
            value.emplace(fn());
        } catch (...) {
            // A failing operation counts as no result.
        }
        gate->post([job, value = std::move(value)]() mutable {
            job->value = std::move(value);
            job->done = true;
            job->signal->notify();
        });
    });
    for (;;) {
        if (job->done) co_return std::move(job->value);
        bool notified = co_await job->signal->wait_until(deadline);
        if (!notified && !job->done) co_return std::nullopt;
    }
}

// Runs `fn` on the blocking pool without waiting for it; failures are its own.
void spawn_blocking(BridgeRuntime& runtime, std::function<void()> fn);

// Runs `op` until it finishes, the deadline passes or the view says stopping;
// in the last two cases `abandon` is called (it must make `op` end soon) and
// the late result is dropped.
enum class RaceEnd { Done, Timeout, Stopped };

template <class T>
boost::asio::awaitable<std::pair<RaceEnd, std::optional<T>>> race_with_stop(
    BridgeRuntime& runtime, const WatchReader<ConnectionView>& view, boost::asio::awaitable<T> op,
    MonoTime deadline, std::function<void()> abandon) {
    struct State {
        std::optional<T> value;
        std::shared_ptr<AsyncSignal> signal;
    };
    auto state = std::make_shared<State>();
    state->signal = std::make_shared<AsyncSignal>(runtime.io.get_executor(), runtime.clock);
    boost::asio::co_spawn(
        runtime.io,
        [state, op = std::move(op)]() mutable -> boost::asio::awaitable<void> {
            auto value = co_await std::move(op);
            state->value.emplace(std::move(value));
            state->signal->notify();
        },
        boost::asio::detached);
    ViewWatch watch(runtime, view, state->signal);
    for (;;) {
        if (watch.current().stopping) {
            abandon();
            co_return std::pair{RaceEnd::Stopped, std::optional<T>{}};
        }
        if (state->value) co_return std::pair{RaceEnd::Done, std::move(state->value)};
        bool notified = co_await state->signal->wait_until(deadline);
        if (!notified && !state->value) {
            abandon();
            co_return std::pair{RaceEnd::Timeout, std::optional<T>{}};
        }
    }
}

// One POST of the agent's HTTP client; none when the view said stopping first.
boost::asio::awaitable<std::optional<Result<HttpAnswer>>> post_http(BridgeRuntime& runtime,
                                                                    const WatchReader<ConnectionView>& view,
                                                                    HttpRequest request);

// ---- the run loop's link ----

enum class WaitEnd { Done, Stop };

// Stamps and sends the event, then waits for the view that covers it; none
// means stop (stopping set, or the run loop gone).
boost::asio::awaitable<std::optional<ConnectionView>> publish_connection_event(BridgeRuntime& runtime,
                                                                              const BridgeLink& link,
                                                                              ConnectionEvent event);

// Sends without a stamp and without waiting; a closed channel is ignored.
void send_loop_message(const BridgeLink& link, LoopMessage message);

// Waits until the state kind or reason changes, the delay (if any) passes, or
// stopping; sends a bridge tick at least every liveness tick meanwhile.
boost::asio::awaitable<WaitEnd> wait_before_reconnect(BridgeRuntime& runtime, const BridgeLink& link,
                                                      std::optional<std::chrono::milliseconds> delay);

// The same wait, then `retry_due` when the state did not change during it.
boost::asio::awaitable<WaitEnd> wait_then_retry_due(BridgeRuntime& runtime, const BridgeLink& link,
                                                    std::chrono::milliseconds delay);

// ---- registration ----

// One registration; none when the view said stopping first.
boost::asio::awaitable<std::optional<RegistrationOutcome>> register_wake_target(
    BridgeRuntime& runtime, const WatchReader<ConnectionView>& view, const BridgeContext& context,
    const BridgeSession& session);

// A registration on an open socket, its outcome published to the run loop; a
// NewSession or Reauth refusal is returned for the control session.
boost::asio::awaitable<std::optional<BridgeRefusal>> reregister_wake_target(BridgeRuntime& runtime,
                                                                           const TaskContext& task);

}  // namespace telvoro
