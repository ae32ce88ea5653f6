#pragma once
// An Asio timer that keeps a Clock's time. On the real clock it is the
// system's steady timer; on a clock that moves only when told (a test's), it
// expires when that clock is moved to or past its expiry, so a test drives it
// by advancing the clock instead of sleeping.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/clock.h"

namespace telvoro {

class ClockTimer {
public:
    // The clock must outlive the timer, or be shared with it.
    ClockTimer(boost::asio::any_io_executor executor, const Clock& clock);
    ClockTimer(boost::asio::any_io_executor executor, std::shared_ptr<const Clock> clock);
    ~ClockTimer();
    ClockTimer(const ClockTimer&) = delete;
    ClockTimer& operator=(const ClockTimer&) = delete;

    // Setting the expiry or cancelling ends the pending wait with
    // operation_aborted, as Asio's own timers do.
    void expires_at(MonoTime when);
    void expires_after(std::chrono::steady_clock::duration after);
    void cancel();
    [[nodiscard]] MonoTime expiry() const { return state_->expiry; }
    [[nodiscard]] const Clock& clock() const { return state_->clock; }
    [[nodiscard]] boost::asio::any_io_executor get_executor() const { return state_->timer.get_executor(); }

    // Completes without error at the expiry. One wait at a time; the timer
    // must outlive it.
    template <class Token>
    auto async_wait(Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
            [this](auto handler) { start_wait(std::move(handler)); }, token);
    }

private:
    struct State {
        State(boost::asio::any_io_executor executor, const Clock& clock, std::shared_ptr<const Clock> shared);

        // On a clock that moves only when told, this timer never expires by
        // itself: the clock's wake cancels it and the wait reads that as expiry.
        boost::asio::steady_timer timer;
        const Clock& clock;
        const std::shared_ptr<const Clock> shared_clock;  // none: the clock outlives the timer
        const bool told;
        MonoTime expiry{};
        std::uint64_t wake_id = 0;
        std::uint64_t generation = 1;               // counts expiry changes and cancels
        std::atomic<std::uint64_t> reached_generation{0};  // the generation whose expiry the clock reached
    };

    // Registers the clock's wake for the current expiry; returns its generation.
    std::uint64_t arm_wake();

    template <class Handler>
    void start_wait(Handler handler) {
        if (!state_->told) {
            state_->timer.async_wait(std::move(handler));
            return;
        }
        const std::uint64_t generation = arm_wake();
        auto executor = boost::asio::get_associated_executor(handler, state_->timer.get_executor());
        state_->timer.async_wait(boost::asio::bind_executor(
            executor, [weak = std::weak_ptr<State>(state_), generation,
                       handler = std::move(handler)](boost::system::error_code ec) mutable {
                const auto state = weak.lock();
                if (ec == boost::asio::error::operation_aborted && state &&
                    state->reached_generation.load() == generation) {
                    ec = {};
                }
                std::move(handler)(ec);
            }));
    }

    std::shared_ptr<State> state_;
};

}  // namespace telvoro
