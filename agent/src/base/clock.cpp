#include "base/clock.h"

namespace telvoro {

std::int64_t SystemClock::now_unix() const {
    using namespace std::chrono;
    return duration_cast<seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

MonoTime SystemClock::now() const { return std::chrono::steady_clock::now(); }

const Clock& real_clock() {
    static const SystemClock clock;
    return clock;
}

std::int64_t unix_now() { return real_clock().now_unix(); }

std::uint64_t unix_now_unsigned() {
    const std::int64_t now = unix_now();
    return now < 0 ? 0 : static_cast<std::uint64_t>(now);
}

namespace {

std::int64_t whole_seconds_of(std::chrono::steady_clock::rep ticks) {
    return whole_seconds(std::chrono::steady_clock::duration(ticks));
}

}  // namespace

std::int64_t FakeClock::now_unix() const { return unix_base_.load() + whole_seconds_of(mono_.load()); }

MonoTime FakeClock::now() const { return MonoTime(std::chrono::steady_clock::duration(mono_.load())); }

void FakeClock::set_unix(std::int64_t unix_seconds) {
    unix_base_.store(unix_seconds - whole_seconds_of(mono_.load()));
}

void FakeClock::advance(std::chrono::steady_clock::duration by) { mono_.fetch_add(by.count()); }

}  // namespace telvoro
