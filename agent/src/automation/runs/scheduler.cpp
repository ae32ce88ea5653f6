#include "automation/runs/scheduler.h"

#include <set>
#include <utility>
#include <vector>

#include "automation/context.h"
#include "automation/model/secrets.h"
#include "automation/model/store.h"
#include "automation/model/store_order.h"
#include "automation/sync/account_sync.h"
#include "base/crypto.h"
#include "base/json.h"
#include "base/json_text.h"
#include "base/text.h"
#include "base/thread_set.h"
#include "core/atomic_write.h"
#include "core/log.h"

namespace telvoro {

namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kPassPeriod = 30;
constexpr std::int64_t kWindowMinutes = 120;
constexpr std::int64_t kMaxLocalMinutesPerStep = 1440;

std::int64_t saturating_since(std::int64_t now, std::int64_t then) { return now > then ? now - then : 0; }

bool enabled_with_id(const Json& automation) {
    if (!automation.is_object()) return false;
    const auto id = automation.find("id");
    const auto enabled = automation.find("enabled");
    return id != automation.end() && id->is_string() && enabled != automation.end() && *enabled == Json(true);
}

std::string schedule_sig(const Json& automation) {
    // No schedule a person writes comes near this: a longer one is kept by
    // its digest, so the slots of a pass and the state file stay small
    // whatever the definitions hold.
    constexpr std::size_t kMostSigBytes = 4096;
    const auto it = automation.find("schedule");
    std::string sig = to_wire_json(it == automation.end() ? Json(nullptr) : *it);
    if (sig.size() > kMostSigBytes) return "sha256:" + sha256_hex(sig);
    return sig;
}

// Of the file's slot and the one this process set, the later one for this schedule.
std::optional<SchedulerSlot> current_slot(const SchedulerSlots& file, const SchedulerSlots& memory,
                                          const std::string& id, const std::string& sig) {
    std::optional<SchedulerSlot> best;
    for (const SchedulerSlots* slots : {&file, &memory}) {
        const auto it = slots->find(id);
        if (it == slots->end() || it->second.sig != sig) continue;
        if (!best || it->second.last_slot > best->last_slot) best = it->second;
    }
    return best;
}

// What one pass changes: the slots it sets, and the automations whose minute
// fires. The slots reach the file in one save before any of those runs starts,
// so a crash never fires a minute twice and the pass stays linear in the
// number of automations.
struct PassPlan {
    SchedulerSlots& slots;
    bool changed = false;
    std::vector<std::string> due;
};

void set_slot(AutomationScheduler& scheduler, PassPlan& plan, const std::string& id, SchedulerSlot slot) {
    plan.slots[id] = slot;
    scheduler.fired[id] = std::move(slot);
    plan.changed = true;
}

void plan_schedule(AutomationScheduler& scheduler, PassPlan& plan, ZoneCache& zones, const Json& automation,
                   std::int64_t now_min) {
    const auto parsed = parse_schedule(automation.contains("schedule") ? automation["schedule"] : Json(nullptr));
    if (!parsed) return;
    const std::string id = automation["id"].get<std::string>();
    const ZoneSpec& zone = zones.resolve(parsed->timezone);
    const std::string sig = schedule_sig(automation);
    if (const auto slot = current_slot(plan.slots, scheduler.fired, id, sig)) {
        if (parsed->mode == ScheduleMode::Never) return;
        const auto due = latest_due_minute(*parsed, zone, now_min);
        if (!due || *due <= slot->last_slot) return;
        set_slot(scheduler, plan, id, SchedulerSlot{*due, sig});
        plan.due.push_back(id);
        return;
    }
    // A new or changed schedule starts from now and never catches up.
    if (!zone.found) {
        // No zone's name is longer than this: the log keeps no more of one.
        constexpr std::size_t kZoneNameShown = 64;
        const std::string& named = *parsed->timezone;
        log_warn("automation: {}: time zone \"{}{}\" not found on this device - using its local time", id,
                 truncate_utf8(named, kZoneNameShown), named.size() > kZoneNameShown ? "..." : "");
    }
    set_slot(scheduler, plan, id, SchedulerSlot{local_minute(zone, now_min), sig});
}

// Plans the schedules as the definitions are read, one at a time in the
// list's order, and fires the due ones; gives the ids of the enabled ones, in
// that order, for the message runs, so both see the same read of the store.
std::vector<std::string> fire_due_schedules(AutomationScheduler& scheduler, std::int64_t now) {
    const AutomationContext& context = *scheduler.context;
    SchedulerSlots slots = read_scheduler_state(context.state_dir);
    std::set<std::string> listed;
    std::vector<std::string> enabled;
    const std::int64_t now_min = floor_div(now, 60);
    PassPlan plan{.slots = slots, .changed = false, .due = {}};
    ZoneCache zones;
    each_automation_in_order(context.automations_dir, [&](const Json& automation) {
        if (automation.is_object() && automation.contains("id") && automation["id"].is_string()) {
            listed.insert(automation["id"].get<std::string>());
        }
        if (!enabled_with_id(automation)) return;
        enabled.push_back(automation["id"].get<std::string>());
        plan_schedule(scheduler, plan, zones, automation, now_min);
    });
    // The plan sets slots of listed automations only; those of the others go.
    std::erase_if(slots, [&](const auto& slot) { return !listed.contains(slot.first); });
    std::erase_if(scheduler.fired, [&](const auto& slot) { return !listed.contains(slot.first); });
    if (plan.changed) save_scheduler_state(context.state_dir, slots);
    for (const std::string& id : plan.due) start_triggered_run(scheduler, id, "schedule", now);
    return enabled;
}

bool has_unconsumed_process_message(const AutomationContext& context, const std::string& id) {
    return any_automation_message(context.automations_dir, id, [](const Json& message) {
        if (!message.is_object() || text_member(message, "category") != "process") return false;
        const auto consumed = message.find("consumedAt");
        return consumed == message.end() || consumed->is_null();
    });
}

void start_message_runs(AutomationScheduler& scheduler, const std::vector<std::string>& enabled, std::int64_t now) {
    AutomationContext& context = *scheduler.context;
    for (const std::string& id : enabled) {
        if (active_run_of(context.queue, id)) continue;
        if (has_unconsumed_process_message(context, id)) start_triggered_run(scheduler, id, "message", now);
    }
}

SchedulerRunOps real_run_ops(const std::shared_ptr<AutomationContext>& context) {
    std::weak_ptr<AutomationContext> weak = context;
    SchedulerRunOps ops;
    ops.launch_queued_runs = [weak] {
        if (const auto held = weak.lock()) launch_runs(held);
    };
    ops.framework_installed = [weak] {
        const auto held = weak.lock();
        return held && framework_ready(*held);
    };
    ops.start_run = [weak](const std::string& id, const std::string& trigger,
                           std::int64_t) -> std::expected<StartedRunIds, ApiError> {
        const auto held = weak.lock();
        if (!held) return std::unexpected(internal_error("the automation context is gone"));
        auto started = start_run(held,
                                 RunStartCall{.automation_id = id, .kind = RunKind::Execute, .input = std::nullopt,
                                              .trigger = trigger, .account = std::nullopt,
                                              .full_rights = std::nullopt});
        if (!started) return std::unexpected(started.error().error);
        return *started;
    };
    return ops;
}

}  // namespace

const ZoneSpec& ZoneCache::resolve(const std::optional<std::string>& name) {
    // A name resolves as it reads trimmed; no name at all is the local time.
    const std::string_view key = name ? trim(*name) : std::string_view();
    if (const auto it = zones_.find(key); it != zones_.end()) return it->second;
    ZoneSpec zone = resolve_time_zone(key);
    if (zone.kind != ZoneSpec::Kind::Tz) {
        other_ = std::move(zone);
        return other_;
    }
    return zones_.emplace(std::string(key), std::move(zone)).first->second;
}

std::shared_ptr<AutomationScheduler> new_automation_scheduler(std::shared_ptr<AutomationContext> context) {
    auto scheduler = std::make_shared<AutomationScheduler>();
    scheduler->runs = real_run_ops(context);
    scheduler->context = std::move(context);
    return scheduler;
}

std::optional<std::int64_t> latest_due_minute(const Schedule& schedule, const ZoneSpec& zone, std::int64_t now_min) {
    if (schedule.mode == ScheduleMode::Never) return std::nullopt;
    const std::int64_t window_start = now_min - kWindowMinutes;
    std::int64_t hi = local_minute(zone, now_min);
    for (std::int64_t u = now_min - 1; u >= window_start - 1; --u) {
        const std::int64_t lo = local_minute(zone, u);
        for (std::int64_t m = hi, tested = 0; m > lo && tested < kMaxLocalMinutesPerStep; --m, ++tested) {
            if (schedule_matches_minute(schedule, local_minute_of(m))) return m;
        }
        hi = lo;
    }
    return std::nullopt;
}

fs::path scheduler_state_path(const fs::path& state_dir) { return state_dir / "automation-scheduler.json"; }

SchedulerSlots read_scheduler_state(const fs::path& state_dir) {
    SchedulerSlots slots;
    const auto file = read_automation_json(scheduler_state_path(state_dir));
    if (!file || !file->is_object()) return slots;
    const auto found = file->find("slots");
    if (found == file->end() || !found->is_object()) return slots;
    for (const auto& [id, slot] : found->items()) {
        if (!slot.is_object()) continue;
        const auto last = slot.find("lastSlot");
        const auto sig = slot.find("sig");
        if (last == slot.end() || !last->is_number_integer() || sig == slot.end() || !sig->is_string()) continue;
        if (last->is_number_unsigned() && last->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) continue;
        slots[id] = SchedulerSlot{last->get<std::int64_t>(), sig->get<std::string>()};
    }
    return slots;
}

bool save_scheduler_state(const fs::path& state_dir, const SchedulerSlots& slots) {
    Json out = Json::object();
    for (const auto& [id, slot] : slots) out[id] = Json{{"lastSlot", slot.last_slot}, {"sig", slot.sig}};
    if (auto written = write_json_file(scheduler_state_path(state_dir), Json{{"slots", std::move(out)}}); !written) {
        log_warn("automation: scheduler state not saved: {}", written.error().message);
        return false;
    }
    return true;
}

bool scheduler_enabled(const fs::path& state_dir) {
    const auto settings = read_automation_json(state_dir / "automation.json");
    if (!settings || !settings->is_object()) return false;
    const auto it = settings->find("scheduler");
    return it != settings->end() && *it == Json(true);
}

void start_triggered_run(AutomationScheduler& scheduler, const std::string& id, const std::string& trigger,
                         std::int64_t now) {
    AutomationContext& context = *scheduler.context;
    if (const auto active = active_run_of(context.queue, id)) {
        log_info("automation: {} is still running ({}) - its {} run is skipped", id, *active, trigger);
        return;
    }
    const auto started = scheduler.runs.start_run(id, trigger, now);
    if (started) {
        log_info("automation: {} {} run {}", id, trigger, started->run_id);
        return;
    }
    if (started.error().code == "AUTOMATION-RUNNING") return;
    const std::string message = started.error().message.empty() ? "not started" : started.error().message;
    const std::string run_id =
        record_failed_run(RunFolders{context.automations_dir, context.runs_dir}, id, "execute", trigger, message,
                          now, run_end_hooks(scheduler.context));
    // A message that cannot start a run must not try again on every pass.
    if (trigger == "message") {
        (void)consume_messages(context.automations_dir, context.store_lock, id, "process", 1, run_id, now);
    }
    log_warn("automation: {} {} run failed ({}): {}", id, trigger, started.error().status, message);
}

void run_scheduler_pass(AutomationScheduler& scheduler, std::int64_t now) {
    if (scheduler.runs.launch_queued_runs) scheduler.runs.launch_queued_runs();
    const bool installed = scheduler.runs.framework_installed && scheduler.runs.framework_installed();
    if (!installed || !scheduler_enabled(scheduler.context->state_dir)) return;
    // Each definition is read when its turn comes, so one the account sync
    // writes meanwhile is taken as it is then, or at the next pass.
    const std::vector<std::string> enabled = fire_due_schedules(scheduler, now);
    start_message_runs(scheduler, enabled, now);
}

void tick_automation_scheduler(const std::shared_ptr<AutomationScheduler>& scheduler, std::int64_t now) {
    AutomationContext& context = *scheduler->context;
    // A sync every ten minutes, and one the automation API asked for meanwhile.
    const std::int64_t last_sync = context.last_sync.load();
    if (last_sync == 0 || saturating_since(now, last_sync) >= kSyncPeriodSeconds || context.sync_wake.load()) {
        spawn_automation_sync_thread(scheduler->context);
    }
    if (saturating_since(now, context.last_scheduler_pass.load()) < kPassPeriod) return;
    if (context.scheduler_busy.exchange(true)) return;
    context.last_scheduler_pass.store(now);
    auto thread = context.threads->spawn("automation-scheduler", [scheduler, now] {
        run_scheduler_pass(*scheduler, now);
        scheduler->context->scheduler_busy.store(false);
    });
    if (!thread) {
        log_warn("automation: scheduler pass not started: {}", thread.error().message);
        context.scheduler_busy.store(false);
    }
}

}  // namespace telvoro
