#include "host/gate_lookups.h"
#include "host/gate_lookups_impl.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/thread_set.h"
#include "core/log.h"

namespace telvoro {

namespace {

using gate_lookups_detail::kOwnersOwn;
using gate_lookups_detail::Lane;
using gate_lookups_detail::Pending;
using gate_lookups_detail::PendingPtr;

constexpr std::size_t kLanes = 3;

std::size_t lane_index(LookupLane lane) {
    return static_cast<std::size_t>(lane);
}

bool waiter_gone(const LookupWaiter& waiter) {
    return waiter.gone && waiter.gone();
}

// How much a source has asked lately: each ask adds one, fading with time.
struct Asking {
    double weight = 0;
    MonoTime at{};
};

double faded(const Asking& asking, MonoTime now, std::chrono::seconds fades) {
    const double seconds = std::chrono::duration<double>(now - asking.at).count();
    const double scale = static_cast<double>(std::max<std::int64_t>(fades.count(), 1));
    return asking.weight * std::exp(-std::max(seconds, 0.0) / scale);
}

}  // namespace

struct GateLookups::Core {
    std::shared_ptr<DeviceGate> gate;
    GateLookupSettings settings;
    std::shared_ptr<const Clock> clock;

    std::mutex mutex;
    std::condition_variable_any queued;     // a lane has a look-up to run
    std::condition_variable delivered;      // no worker is handing out answers
    std::condition_variable_any swept;      // never notified: the sweeper's pause
    std::unordered_map<std::string, PendingPtr> by_credential;
    Lane lanes[kLanes];
    std::unordered_map<std::string, Asking> asking;
    std::size_t most = 0;
    std::size_t delivering = 0;
    std::size_t full = 0;
    std::optional<MonoTime> last_note;
    std::unique_ptr<ThreadSet> workers;

    Lane& lane_of(LookupLane lane) { return lanes[lane_index(lane)]; }

    [[nodiscard]] std::size_t total() const {
        std::size_t sum = 0;
        for (const Lane& lane : lanes) sum += lane.count;
        return sum;
    }

    // Under the mutex: the look-up leaves the counts and the tables.
    void forget(const PendingPtr& pending) {
        if (pending->dropped) return;
        pending->dropped = true;
        by_credential.erase(pending->credential);
        lane_of(pending->lane).remove(pending);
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
        for (const PendingPtr& pending : lane_of(lane).all_queued()) {
            if (!address || pending->address == *address) sweep(pending, out);
        }
    }

    void sweep_all(std::vector<LookupWaiter>& out) {
        for (const LookupLane lane : {LookupLane::OwnerDevice, LookupLane::Known, LookupLane::Unknown}) {
            sweep_lane(lane, nullptr, out);
        }
    }

    // Under the mutex: one more ask from the source, remembered for a while.
    void note_asking(const std::string& source, MonoTime now) {
        if (!asking.contains(source) && asking.size() >= settings.max_sources) {
            const Lane& unknown = lanes[lane_index(LookupLane::Unknown)];
            std::erase_if(asking, [&](const auto& item) { return !unknown.per_source.contains(item.first); });
        }
        Asking& mine = asking[source];
        mine.weight = faded(mine, now, settings.asking_fades) + 1;
        mine.at = now;
    }

    // Whether the source's look-up fits its lane.
    [[nodiscard]] bool has_room(LookupLane lane, const std::string& address) const {
        const Lane& mine = lanes[lane_index(lane)];
        switch (lane) {
            case LookupLane::OwnerDevice:
                return mine.count < settings.max_owner_device &&
                       mine.held_by(address) < settings.max_owner_device_per_address;
            case LookupLane::Known: {
                // The owner's own have places of their own beside the others'.
                const std::size_t owners = mine.held_by(kOwnersOwn);
                return address == kOwnersOwn ? owners < settings.max_owners_own
                                             : mine.count - owners < settings.max_known;
            }
            case LookupLane::Unknown:
                return mine.count < settings.max_unknown && mine.held_by(address) < settings.max_unknown_per_address;
        }
        return false;
    }

    // Under the mutex: when the unknown lane is full in total, the queued
    // look-up that gives way to a newcomer from `source`: the newest of the
    // source holding most (more than the newcomer), and of sources holding
    // equally many, the one asking most lately. None when no such source.
    PendingPtr give_way_to(const std::string& source, MonoTime now) {
        const Lane& unknown = lanes[lane_index(LookupLane::Unknown)];
        if (unknown.count < settings.max_unknown) return nullptr;
        const std::size_t mine = unknown.held_by(source);
        if (mine >= settings.max_unknown_per_address) return nullptr;
        const std::string* chosen = nullptr;
        std::pair<std::size_t, double> chosen_rank{0, 0};
        for (const auto& [other, queue] : unknown.queued) {
            const std::size_t held = unknown.held_by(other);
            if (held <= mine) continue;
            const auto found = asking.find(other);
            const std::pair<std::size_t, double> rank{
                held, found == asking.end() ? 0.0 : faded(found->second, now, settings.asking_fades)};
            if (!chosen || rank > chosen_rank) {
                chosen = &other;
                chosen_rank = rank;
            }
        }
        return chosen ? unknown.queued.at(*chosen).back() : nullptr;
    }

    // Under the mutex: a new look-up, queued in its source's turn.
    void put(std::string credential, LookupLane lane, const std::string& address, LookupWaiter waiter) {
        auto pending = std::make_shared<Pending>();
        pending->credential = credential;
        pending->lane = lane;
        pending->address = address;
        pending->waiters.push_back(std::move(waiter));
        by_credential.emplace(std::move(credential), pending);
        lane_of(lane).add(pending);
        most = std::max(most, total());
        queued.notify_all();
    }

    // Takes the next queued look-up of the lane that still has a caller, to
    // run now; none when the lane is empty. Departed callers go to `out`.
    PendingPtr take(LookupLane lane, std::vector<LookupWaiter>& out) {
        while (PendingPtr pending = lane_of(lane).next()) {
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

    // Outside the lock: callers whose look-up gave its place are told to try again.
    static void tell_full(std::vector<LookupWaiter>& displaced) {
        for (LookupWaiter& waiter : displaced) waiter.done(GateUnavailable{std::string(kLookupsFull)});
        displaced.clear();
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
                queued.wait(lock, stop, [this, lane] { return !lane_of(lane).empty(); });
                continue;
            }
            run(pending, stop, lock);
        }
    }

    void sweep_now(std::stop_token stop) {
        std::unique_lock lock(mutex);
        while (!stop.stop_requested()) {
            queued.wait(lock, stop, [this] {
                return std::ranges::any_of(lanes, [](const Lane& lane) { return !lane.empty(); });
            });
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

    // Under the mutex: workers for every lane, when none run.
    bool ensure_workers() {
        if (workers) return true;
        const std::pair<LookupLane, std::size_t> counts[] = {{LookupLane::OwnerDevice, settings.owner_device_workers},
                                                             {LookupLane::Known, settings.known_workers},
                                                             {LookupLane::Unknown, settings.unknown_workers}};
        if (std::ranges::all_of(counts, [](const auto& item) { return item.second == 0; })) return true;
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
        const bool started = std::ranges::all_of(counts, [&](const auto& item) { return spawn(item.first, item.second); });
        if (!started || !spawn_sweeper()) {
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
    core_->clock = gate->clock();
    core_->gate = std::move(gate);
    core_->settings = settings;
    core_->self = core_;
}

GateLookups::~GateLookups() {
    stop();
}

LookupAdmission GateLookups::submit(std::string credential, LookupWaiter waiter) {
    Core& core = *core_;
    // The lanes to try, in order.
    std::vector<LookupLane> tries;
    const bool owners_own = core.gate->owner_allowed_before(credential);
    if (waiter.owner_device && !owners_own) tries.push_back(LookupLane::OwnerDevice);
    tries.push_back(owners_own || core.gate->allowed_before(credential) ? LookupLane::Known : LookupLane::Unknown);
    const std::string source = waiter.address.to_string();
    const MonoTime now = core.clock->now();
    std::vector<LookupWaiter> departed;
    std::vector<LookupWaiter> displaced;
    LookupAdmission admission = LookupAdmission::Full;
    {
        std::lock_guard lock(core.mutex);
        core.note_asking(source, now);
        if (const auto found = core.by_credential.find(credential); found != core.by_credential.end()) {
            found->second->waiters.push_back(std::move(waiter));
            return LookupAdmission::Joined;
        }
        for (const LookupLane lane : tries) {
            const std::string& address = lane == LookupLane::Known && owners_own ? kOwnersOwn : source;
            if (!core.has_room(lane, address)) {
                // Room held for callers that have gone is taken back first.
                const bool per_source_full = lane != LookupLane::Known && core.has_room(lane, kOwnersOwn);
                core.sweep_lane(lane, per_source_full ? &address : nullptr, departed);
            }
            if (!core.has_room(lane, address) && lane == LookupLane::Unknown) {
                if (const PendingPtr yielding = core.give_way_to(address, now)) {
                    displaced = std::move(yielding->waiters);
                    yielding->waiters.clear();
                    core.forget(yielding);
                    core.full += displaced.size();
                }
            }
            if (!core.has_room(lane, address)) continue;
            if (core.ensure_workers()) {
                core.put(std::move(credential), lane, address, std::move(waiter));
                admission = LookupAdmission::Queued;
            }
            break;
        }
        if (admission == LookupAdmission::Full) ++core.full;
    }
    Core::tell_dropped(departed);
    Core::tell_full(displaced);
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
        for (Lane& lane : core.lanes) lane = Lane{};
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
    return core_->lane_of(lane).count;
}

std::size_t GateLookups::in_flight_from(const IpAddress& address, LookupLane lane) const {
    std::lock_guard lock(core_->mutex);
    return core_->lane_of(lane).held_by(address.to_string());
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
