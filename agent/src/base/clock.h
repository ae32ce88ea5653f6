#pragma once
// Time through an interface, so tests can set it.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace telvoro {

using MonoTime = std::chrono::steady_clock::time_point;

class Clock {
public:
    virtual ~Clock() = default;
    // Wall-clock time, whole seconds since the Unix epoch.
    [[nodiscard]] virtual std::int64_t now_unix() const = 0;
    // Monotonic time for periods and deadlines.
    [[nodiscard]] virtual MonoTime now() const = 0;

    // A clock that moves only when told (a test's) wakes the waits on it
    // itself; waits on one that moves by itself are the system's.
    [[nodiscard]] virtual bool moves_only_when_told() const;
    // For a clock that moves only when told: `wake` is called once, on the
    // thread that moves the clock, when now() reaches `when` (at once when it
    // already has); the number returned withdraws it. Other clocks take no
    // wakes and return 0.
    virtual std::uint64_t add_wake(MonoTime when, std::function<void()> wake) const;
    virtual void remove_wake(std::uint64_t id) const;
};

class SystemClock final : public Clock {
public:
    [[nodiscard]] std::int64_t now_unix() const override;
    [[nodiscard]] MonoTime now() const override;
};

// The process's real clock (a SystemClock), also as a shared pointer for
// holders that may be given another clock. It outlives the exit: threads
// still running then may read it.
const Clock& real_clock();
std::shared_ptr<const Clock> shared_real_clock();

// Whole seconds since the Unix epoch by the system's clock, for code that is
// given no Clock; the unsigned form (by any clock) is never below 0.
std::int64_t unix_now();
std::uint64_t unix_now_unsigned(const Clock& clock = real_clock());

// Processor time the calling thread has taken so far (user and system); 0
// where the system cannot tell.
std::chrono::nanoseconds thread_cpu_time();

// A duration in whole seconds, rounded toward zero.
template <class Rep, class Period>
constexpr std::int64_t whole_seconds(std::chrono::duration<Rep, Period> d) {
    return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

// A clock that moves only when told; safe to use from other threads. The
// wall clock follows the monotonic one in whole seconds. Moving it wakes the
// waits that are due, so a test drives timers by advancing it.
class FakeClock final : public Clock {
public:
    explicit FakeClock(std::int64_t unix_seconds = 1'700'000'000) : unix_base_(unix_seconds) {}

    [[nodiscard]] std::int64_t now_unix() const override;
    [[nodiscard]] MonoTime now() const override;
    [[nodiscard]] bool moves_only_when_told() const override;
    std::uint64_t add_wake(MonoTime when, std::function<void()> wake) const override;
    void remove_wake(std::uint64_t id) const override;

    void set_unix(std::int64_t unix_seconds);
    void advance(std::chrono::steady_clock::duration by);

    // Waits registered and not yet due: what a test checks before it advances
    // the clock past a timer the code under test arms on another thread.
    [[nodiscard]] std::size_t wakes_pending() const;
    // The earliest of them, if any.
    [[nodiscard]] std::optional<MonoTime> next_wake() const;

private:
    struct Wake {
        MonoTime when;
        std::function<void()> call;
    };
    void call_due_wakes() const;

    std::atomic<std::int64_t> unix_base_;
    std::atomic<std::chrono::steady_clock::rep> mono_{0};
    mutable std::mutex wakes_mutex_;
    mutable std::map<std::uint64_t, Wake> wakes_;
    mutable std::uint64_t next_wake_id_ = 1;
};

}  // namespace telvoro
