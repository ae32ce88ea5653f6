#include "base/clock.h"

#include <time.h>

#include <vector>

namespace telvoro {

std::int64_t SystemClock::now_unix() const {
    using namespace std::chrono;
    return duration_cast<seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

MonoTime SystemClock::now() const { return std::chrono::steady_clock::now(); }

bool Clock::moves_only_when_told() const { return false; }

std::uint64_t Clock::add_wake(MonoTime, std::function<void()>) const { return 0; }

void Clock::remove_wake(std::uint64_t) const {}

const Clock& real_clock() {
    // Never destroyed: a job left to end alone at a stop may still read it, or
    // drop a timer on it, while the exit destroys the process's statics.
    static const Clock* const clock = new SystemClock();
    return *clock;
}

std::shared_ptr<const Clock> shared_real_clock() {
    // The real clock lives as long as the process; the pointer owns nothing.
    return std::shared_ptr<const Clock>(&real_clock(), [](const Clock*) {});
}

std::int64_t unix_now() { return real_clock().now_unix(); }

std::chrono::nanoseconds thread_cpu_time() {
    timespec used{};
    if (::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &used) != 0) return std::chrono::nanoseconds(0);
    return std::chrono::seconds(used.tv_sec) + std::chrono::nanoseconds(used.tv_nsec);
}

std::uint64_t unix_now_unsigned(const Clock& clock) {
    const std::int64_t now = clock.now_unix();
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

void FakeClock::advance(std::chrono::steady_clock::duration by) {
    mono_.fetch_add(by.count());
    call_due_wakes();
}

bool FakeClock::moves_only_when_told() const { return true; }

std::uint64_t FakeClock::add_wake(MonoTime when, std::function<void()> wake) const {
    std::uint64_t id = 0;
    {
        std::lock_guard lock(wakes_mutex_);
        id = next_wake_id_++;
        wakes_.emplace(id, Wake{when, std::move(wake)});
    }
    call_due_wakes();
    return id;
}

void FakeClock::remove_wake(std::uint64_t id) const {
    std::lock_guard lock(wakes_mutex_);
    wakes_.erase(id);
}

std::size_t FakeClock::wakes_pending() const {
    std::lock_guard lock(wakes_mutex_);
    return wakes_.size();
}

std::optional<MonoTime> FakeClock::next_wake() const {
    std::lock_guard lock(wakes_mutex_);
    std::optional<MonoTime> next;
    for (const auto& [id, wake] : wakes_) {
        if (!next || wake.when < *next) next = wake.when;
    }
    return next;
}

// Due wakes are taken out under the lock and called outside it, in the order
// they were added, so a wake may add or withdraw others.
void FakeClock::call_due_wakes() const {
    std::vector<std::function<void()>> due;
    {
        std::lock_guard lock(wakes_mutex_);
        const MonoTime now = this->now();
        for (auto it = wakes_.begin(); it != wakes_.end();) {
            if (it->second.when <= now) {
                due.push_back(std::move(it->second.call));
                it = wakes_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& call : due) call();
}

}  // namespace telvoro
