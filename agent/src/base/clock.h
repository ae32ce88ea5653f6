#pragma once
// Time through an interface, so tests can set it.

#include <atomic>
#include <chrono>
#include <cstdint>

namespace telvoro {

using MonoTime = std::chrono::steady_clock::time_point;

class Clock {
public:
    virtual ~Clock() = default;
    // Wall-clock time, whole seconds since the Unix epoch.
    [[nodiscard]] virtual std::int64_t now_unix() const = 0;
    // Monotonic time for periods and deadlines.
    [[nodiscard]] virtual MonoTime now() const = 0;
};

class SystemClock final : public Clock {
public:
    [[nodiscard]] std::int64_t now_unix() const override;
    [[nodiscard]] MonoTime now() const override;
};

// The process's real clock (a SystemClock).
const Clock& real_clock();

// Whole seconds since the Unix epoch by the system's clock, for code that is
// given no Clock; never below 0 in the unsigned form.
std::int64_t unix_now();
std::uint64_t unix_now_unsigned();

// A duration in whole seconds, rounded toward zero.
template <class Rep, class Period>
constexpr std::int64_t whole_seconds(std::chrono::duration<Rep, Period> d) {
    return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

// A clock that moves only when told; safe to read from other threads. The
// wall clock follows the monotonic one in whole seconds.
class FakeClock final : public Clock {
public:
    explicit FakeClock(std::int64_t unix_seconds = 1'700'000'000) : unix_base_(unix_seconds) {}

    [[nodiscard]] std::int64_t now_unix() const override;
    [[nodiscard]] MonoTime now() const override;

    void set_unix(std::int64_t unix_seconds);
    void advance(std::chrono::steady_clock::duration by);

private:
    std::atomic<std::int64_t> unix_base_;
    std::atomic<std::chrono::steady_clock::rep> mono_{0};
};

}  // namespace telvoro
