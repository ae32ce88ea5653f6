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

namespace {

std::int64_t whole_seconds(std::chrono::steady_clock::rep ticks) {
    using namespace std::chrono;
    return duration_cast<seconds>(steady_clock::duration(ticks)).count();
}

}  // namespace

std::int64_t FakeClock::now_unix() const { return unix_base_.load() + whole_seconds(mono_.load()); }

MonoTime FakeClock::now() const { return MonoTime(std::chrono::steady_clock::duration(mono_.load())); }

void FakeClock::set_unix(std::int64_t unix_seconds) {
    unix_base_.store(unix_seconds - whole_seconds(mono_.load()));
}

void FakeClock::advance(std::chrono::steady_clock::duration by) { mono_.fetch_add(by.count()); }

}  // namespace telvoro
