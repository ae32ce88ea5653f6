#include "host/gate_lookups.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/thread_set.h"
#include "core/log.h"

namespace telvoro {

namespace {

// One credential's look-up and the callers waiting for it.
struct Pending {
    std::string credential;
    LookupLane lane = LookupLane::Unknown;
    std::string address;  // whose unknown-lane count it takes
    std::vector<LookupWaiter> waiters;
    bool running = false;
    bool dropped = false;  // taken out by a stop; its counts are gone already
};
using PendingPtr = std::shared_ptr<Pending>;

std::size_t lane_index(LookupLane lane) {
    return lane == LookupLane::Known ? 0 : 1;
}

bool waiter_gone(const LookupWaiter& waiter) {
    return waiter.gone && waiter.gone();
}

}  // namespace

struct GateLookups::Core {
    std::shared_ptr<DeviceGate> gate;
    GateLookupSettings settings;

    std::mutex mutex;
    std::condition_variable_any queued;     // a lane has a look-up to run
    std::condition_variable delivered;      // no worker is handing out answers
    std::condition_variable_any swept;      // never notified: the sweeper's pause
    std::unordered_map<std::string, PendingPtr> by_credential;
    std::deque<PendingPtr> queues[2];
    std::size_t lane_count[2] = {0, 0};
    std::map<std::string, std::size_t> per_address;
    std::size_t most = 0;
    std::size_t delivering = 0;
    std::size_t full = 0;
    std::optional<MonoTime> last_note;
    std::unique_ptr<ThreadSet> workers;

    // Under the mutex: the look-up leaves the counts and the tables.
    void forget(const PendingPtr& pending) {
        if (pending->dropped) return;
        pending->dropped = true;
        by_credential.erase(pending->credential);
        --lane_count[lane_index(pending->lane)];
        if (pending->lane == LookupLane::Unknown) {
            const auto found = per_address.find(pending->address);
            if (found != per_address.end() && --found->second == 0) per_address.erase(found);
        }
        auto& queue = queues[lane_index(pending->lane)];
        std::erase(queue, pending);
    }

    // Under the mutex: waiters whose callers have gone leave the look-up; a
    // queued one left without waiters is dropped. The departed go to `out`.
    void sweep(const PendingPtr& pending, std::vector<LookupWaiter>& out) {
        auto& waiters = pending->waiters;
        for (auto it = waiters.begin(); it != waiters.end();) {
            if (waiter_gone(*it)) {
                out.push_back(std::move(*it));
                it = waiters.erase(it);
            } else {
                ++it;
            }
        }
        if (waiters.empty() && !pending->running) forget(pending);
    }

    // Under the mutex: sweeps the queued look-ups of a lane (of one address
    // only, when given).
    void sweep_lane(LookupLane lane, const std::string* address, std::vector<LookupWaiter>& out) {
        const std::vector<PendingPtr> queue(queues[lane_index(lane)].begin(), queues[lane_index(lane)].end());
        for (const PendingPtr& pending : queue) {
            if (!address || pending->address == *address) sweep(pending, out);
        }
    }

    void sweep_all(std::vector<LookupWaiter>& out) {
        sweep_lane(LookupLane::Known, nullptr, out);
        sweep_lane(LookupLane::Unknown, nullptr, out);
    }

    [[nodiscard]] bool has_room(LookupLane lane, const std::string& address) const {
        if (lane == LookupLane::Known) return lane_count[0] < settings.max_known;
        const auto found = per_address.find(address);
        const std::size_t from_address = found == per_address.end() ? 0 : found->second;
        return lane_count[1] < settings.max_unknown && from_address < settings.max_unknown_per_address;
    }

    // Takes the next queued look-up of the lane that still has a caller, to
    // run now; none when the lane is empty. Departed callers go to `out`.
    PendingPtr take(LookupLane lane, std::vector<LookupWaiter>& out) {
        auto& queue = queues[lane_index(lane)];
        while (!queue.empty()) {
            PendingPtr pending = queue.front();
            queue.pop_front();
            sweep(pending, out);
            if (pending->dropped) continue;
            pending->running = true;
            return pending;
        }
        return nullptr;
    }

    // Runs one taken look-up and hands its outcome to everyone still waiting.
    void run(const PendingPtr& pending, std::stop_token stop, std::unique_lock<std::mutex>& lock) {
        lock.unlock();
        GateOutcome outcome = check_device_gate(*gate, pending->credential, stop);
        lock.lock();
        std::vector<LookupWaiter> waiters = std::move(pending->waiters);
        pending->waiters.clear();
        pending->running = false;
        forget(pending);
        ++delivering;
        lock.unlock();
        for (LookupWaiter& waiter : waiters) waiter.done(outcome);
        waiters.clear();
        lock.lock();
        --delivering;
        delivered.notify_all();
    }

    // Outside the lock: the departed are told that nothing will come.
    static void tell_dropped(std::vector<LookupWaiter>& departed) {
        for (LookupWaiter& waiter : departed) waiter.done(std::nullopt);
        departed.clear();
    }

    void work(LookupLane lane, std::stop_token stop) {
        std::unique_lock lock(mutex);
        while (!stop.stop_requested()) {
            std::vector<LookupWaiter> departed;
            PendingPtr pending = take(lane, departed);
            if (!departed.empty()) {
                lock.unlock();
                tell_dropped(departed);
                lock.lock();
            }
            if (!pending) {
                queued.wait(lock, stop, [this, lane] { return !queues[lane_index(lane)].empty(); });
                continue;
            }
            run(pending, stop, lock);
        }
    }

    void sweep_now(std::stop_token stop) {
        std::unique_lock lock(mutex);
        while (!stop.stop_requested()) {
            queued.wait(lock, stop, [this] { return !queues[0].empty() || !queues[1].empty(); });
            // Only a stop ends this wait early.
            swept.wait_for(lock, stop, settings.sweep_every, [] { return false; });
            if (stop.stop_requested()) break;
            std::vector<LookupWaiter> departed;
            sweep_all(departed);
            lock.unlock();
            tell_dropped(departed);
            lock.lock();
        }
    }

    // Under the mutex: workers for both lanes, when none run.
    bool ensure_workers() {
        if (workers) return true;
        if (settings.known_workers + settings.unknown_workers == 0) return true;
        auto set = std::make_unique<ThreadSet>(settings.join_limit);
        const auto spawn = [this, &set](LookupLane lane, std::size_t count) -> bool {
            for (std::size_t i = 0; i < count; ++i) {
                // The worker holds the core by shared reference, so one that
                // outlives a bounded join still finds it.
                Status started = set->spawn("gate-lookup", [core = self.lock(), lane](std::stop_token stop) {
                    if (core) core->work(lane, std::move(stop));
                });
                if (!started) return false;
            }
            return true;
        };
        const auto spawn_sweeper = [this, &set] {
            return set
                ->spawn("gate-sweep",
                        [core = self.lock()](std::stop_token stop) {
                            if (core) core->sweep_now(std::move(stop));
                        })
                .has_value();
        };
        if (!spawn(LookupLane::Known, settings.known_workers) || !spawn(LookupLane::Unknown, settings.unknown_workers) ||
            !spawn_sweeper()) {
            log_warn("device gate: no look-up workers");
            (void)set->stop_and_join();
            return false;
        }
        workers = std::move(set);
        return true;
    }

    std::weak_ptr<Core> self;
};

GateLookups::GateLookups(std::shared_ptr<DeviceGate> gate, GateLookupSettings settings)
    : core_(std::make_shared<Core>()) {
    core_->gate = std::move(gate);
    core_->settings = settings;
    core_->self = core_;
}

GateLookups::~GateLookups() {
    stop();
}

LookupAdmission GateLookups::submit(std::string credential, LookupWaiter waiter) {
    Core& core = *core_;
    const LookupLane lane = core.gate->allowed_before(credential) ? LookupLane::Known : LookupLane::Unknown;
    const std::string address = waiter.address.to_string();
    std::vector<LookupWaiter> departed;
    LookupAdmission admission = LookupAdmission::Queued;
    {
        std::lock_guard lock(core.mutex);
        if (const auto found = core.by_credential.find(credential); found != core.by_credential.end()) {
            found->second->waiters.push_back(std::move(waiter));
            return LookupAdmission::Joined;
        }
        if (!core.has_room(lane, address)) {
            // Room held for callers that have gone is taken back first.
            core.sweep_lane(lane, lane == LookupLane::Unknown && core.lane_count[1] < core.settings.max_unknown
                                      ? &address
                                      : nullptr,
                            departed);
        }
        if (!core.has_room(lane, address) || !core.ensure_workers()) {
            ++core.full;
            admission = LookupAdmission::Full;
        } else {
            auto pending = std::make_shared<Pending>();
            pending->credential = credential;
            pending->lane = lane;
            pending->address = address;
            pending->waiters.push_back(std::move(waiter));
            core.by_credential.emplace(std::move(credential), pending);
            core.queues[lane_index(lane)].push_back(pending);
            ++core.lane_count[lane_index(lane)];
            if (lane == LookupLane::Unknown) ++core.per_address[address];
            core.most = std::max(core.most, core.lane_count[0] + core.lane_count[1]);
            core.queued.notify_all();
        }
    }
    Core::tell_dropped(departed);
    return admission;
}

void GateLookups::stop() {
    Core& core = *core_;
    std::vector<LookupWaiter> dropped;
    std::unique_ptr<ThreadSet> workers;
    {
        std::lock_guard lock(core.mutex);
        for (auto& [credential, pending] : core.by_credential) {
            for (LookupWaiter& waiter : pending->waiters) dropped.push_back(std::move(waiter));
            pending->waiters.clear();
            pending->dropped = true;
        }
        core.by_credential.clear();
        for (auto& queue : core.queues) queue.clear();
        core.lane_count[0] = core.lane_count[1] = 0;
        core.per_address.clear();
        workers = std::move(core.workers);
    }
    // Destroyed here, uncalled: a stopping host answers nothing half-done.
    dropped.clear();
    if (workers) {
        const auto left = workers->stop_and_join();
        if (!left.empty()) log_warn("device gate: {} look-up(s) ignored the stop and end on their own", left.size());
    }
    std::unique_lock lock(core.mutex);
    core.delivered.wait(lock, [&core] { return core.delivering == 0; });
}

std::size_t GateLookups::in_flight(LookupLane lane) const {
    std::lock_guard lock(core_->mutex);
    return core_->lane_count[lane_index(lane)];
}

std::size_t GateLookups::in_flight_from(const IpAddress& address) const {
    std::lock_guard lock(core_->mutex);
    const auto found = core_->per_address.find(address.to_string());
    return found == core_->per_address.end() ? 0 : found->second;
}

std::size_t GateLookups::most_in_flight() const {
    std::lock_guard lock(core_->mutex);
    return core_->most;
}

void GateLookups::note_turned_away() {
    std::lock_guard lock(core_->mutex);
    ++core_->full;
}

std::optional<std::size_t> GateLookups::full_since_last_note(MonoTime now, std::chrono::seconds every) {
    std::lock_guard lock(core_->mutex);
    if (core_->full == 0) return std::nullopt;
    if (core_->last_note && now - *core_->last_note < every) return std::nullopt;
    core_->last_note = now;
    return std::exchange(core_->full, 0);
}

std::size_t GateLookups::sweep() {
    std::vector<LookupWaiter> departed;
    {
        std::lock_guard lock(core_->mutex);
        core_->sweep_all(departed);
    }
    const std::size_t count = departed.size();
    Core::tell_dropped(departed);
    return count;
}

bool GateLookups::run_one(LookupLane lane) {
    Core& core = *core_;
    std::unique_lock lock(core.mutex);
    std::vector<LookupWaiter> departed;
    PendingPtr pending = core.take(lane, departed);
    lock.unlock();
    const bool dropped_some = !departed.empty();
    Core::tell_dropped(departed);
    if (!pending) return dropped_some;
    lock.lock();
    core.run(pending, {}, lock);
    return true;
}

}  // namespace telvoro
