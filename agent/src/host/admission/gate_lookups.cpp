#include "host/admission/gate_lookups.h"
#include "host/admission/gate_lookups_impl.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/thread_set.h"
#include "core/log.h"

namespace telvoro {

namespace {

// A source's name for its shares: two local accounts on loopback are two.
std::string source_of(const IpAddress& address) {
    std::string source = address.to_string();
    if (address.local_uid) source += "#" + std::to_string(*address.local_uid);
    return source;
}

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

// What is remembered of a source's asking: the credential it asked about
// last and the order of its first ask for it, kept while it asks again now
// and then. A caller retrying one credential keeps its age however often it
// is turned away; a flood that makes a credential up for every ask is always
// new.
struct Asker {
    std::size_t credential = 0;  // a hash: only ever compared
    std::uint64_t since = 0;
    MonoTime last_ask{};
};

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
    std::unordered_map<std::string, Asker> askers;
    std::uint64_t next_ask = 0;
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
    // queued one left without waiters keeps its place for a while, then is
    // dropped. The departed go to `out`.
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
        if (!waiters.empty() || pending->running) return;
        const MonoTime now = clock->now();
        if (!pending->kept_until) {
            pending->kept_until = now + settings.kept_without_caller;
        } else if (now >= *pending->kept_until) {
            forget(pending);
        }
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

    // Under the mutex: one more ask from the source; the age of its asking
    // for this credential, lower being older.
    std::uint64_t note_asking(const std::string& source, std::string_view credential, MonoTime now) {
        const std::size_t hashed = std::hash<std::string_view>{}(credential);
        if (const auto found = askers.find(source); found != askers.end()) {
            Asker& asker = found->second;
            if (asker.credential != hashed || now - asker.last_ask > settings.turn_kept) {
                asker.credential = hashed;
                asker.since = next_ask++;
            }
            asker.last_ask = now;
            return asker.since;
        }
        if (askers.size() >= settings.max_sources) forget_askers(now);
        askers.emplace(source, Asker{hashed, next_ask, now});
        return next_ask++;
    }

    // Under the mutex: room in the memory of askers. Lapsed ones go first,
    // then the quarter that asked least lately: a flood of new addresses
    // never pushes out a caller that keeps asking.
    void forget_askers(MonoTime now) {
        std::erase_if(askers, [&](const auto& item) { return now - item.second.last_ask > settings.turn_kept; });
        if (askers.size() < settings.max_sources) return;
        std::vector<MonoTime> asked;
        asked.reserve(askers.size());
        for (const auto& [source, asker] : askers) asked.push_back(asker.last_ask);
        const auto cut = asked.begin() + static_cast<std::ptrdiff_t>(asked.size() / 4);
        std::ranges::nth_element(asked, cut);
        std::erase_if(askers, [&](const auto& item) { return item.second.last_ask <= *cut; });
    }

    // Under the mutex: callers waiting on look-ups of the unknown lane that
    // another source asked for first. A source's own callers are not counted:
    // an app that gave up and asks again may still be joined to its last try,
    // which cannot be told from a caller that shut its sending side.
    [[nodiscard]] std::size_t unknown_joined() const {
        std::size_t joined = 0;
        for (const auto& [credential, pending] : by_credential) {
            if (pending->lane != LookupLane::Unknown) continue;
            for (const LookupWaiter& waiter : pending->waiters) joined += source_of(waiter.address) != pending->address;
        }
        return joined;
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
    // look-up that gives way to a newcomer from `source` asking since
    // `since`: the newest of a source that would hold more than the newcomer
    // once it is in, or as many with a newer asking; of those, the source
    // holding most, then the newest asking. None when there is no such one:
    // among equals the oldest asking keeps its place.
    PendingPtr give_way_to(const std::string& source, std::uint64_t since) {
        const Lane& unknown = lanes[lane_index(LookupLane::Unknown)];
        if (unknown.count < settings.max_unknown) return nullptr;
        const std::size_t mine = unknown.held_by(source) + 1;
        if (mine > settings.max_unknown_per_address) return nullptr;
        PendingPtr chosen;
        std::pair<std::size_t, std::uint64_t> chosen_rank{0, 0};
        for (const auto& [other, queue] : unknown.queued) {
            const PendingPtr& newest = *std::ranges::max_element(queue, {}, [](const PendingPtr& p) { return p->since; });
            const std::pair<std::size_t, std::uint64_t> rank{unknown.held_by(other), newest->since};
            if (rank.first < mine || (rank.first == mine && rank.second <= since)) continue;
            if (!chosen || rank > chosen_rank) {
                chosen = newest;
                chosen_rank = rank;
            }
        }
        return chosen;
    }

    // Under the mutex: a new look-up, queued in its source's turn.
    void put(std::string credential, LookupLane lane, const std::string& address, std::uint64_t since,
             LookupWaiter waiter) {
        auto pending = std::make_shared<Pending>();
        pending->credential = credential;
        pending->lane = lane;
        pending->address = address;
        pending->since = since;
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
            // Kept for a caller that may ask again: run anyway, so that it
            // finds the answer in the gate's cache.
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
    const std::string source = source_of(waiter.address);
    const MonoTime now = core.clock->now();
    std::vector<LookupWaiter> departed;
    std::vector<LookupWaiter> displaced;
    LookupAdmission admission = LookupAdmission::Full;
    {
        std::lock_guard lock(core.mutex);
        const std::uint64_t since = core.note_asking(source, credential, now);
        if (const auto found = core.by_credential.find(credential); found != core.by_credential.end()) {
            Pending& pending = *found->second;
            // The look-up's only caller again (one that went and came back),
            // or its own source asking again: never turned away. Others join
            // within their bound.
            const bool joins = !pending.waiters.empty();
            const bool another_source = source != pending.address;
            if (joins && another_source && pending.lane == LookupLane::Unknown &&
                core.unknown_joined() >= core.settings.max_unknown_joined) {
                ++core.full;
                return LookupAdmission::Full;
            }
            pending.kept_until.reset();
            pending.waiters.push_back(std::move(waiter));
            return joins ? LookupAdmission::Joined : LookupAdmission::Queued;
        }
        for (const LookupLane lane : tries) {
            const std::string& address = lane == LookupLane::Known && owners_own ? kOwnersOwn : source;
            if (!core.has_room(lane, address)) {
                // Room held for callers that have gone is taken back first.
                const bool per_source_full = lane != LookupLane::Known && core.has_room(lane, kOwnersOwn);
                core.sweep_lane(lane, per_source_full ? &address : nullptr, departed);
            }
            if (!core.has_room(lane, address) && lane == LookupLane::Unknown) {
                if (const PendingPtr yielding = core.give_way_to(address, since)) {
                    displaced = std::move(yielding->waiters);
                    yielding->waiters.clear();
                    core.forget(yielding);
                    core.full += displaced.size();
                }
            }
            if (!core.has_room(lane, address)) continue;
            if (core.ensure_workers()) {
                core.put(std::move(credential), lane, address, since, std::move(waiter));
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
    return core_->lane_of(lane).held_by(source_of(address));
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
