// Run reports to the account, their re-send with each sync, and the
// account's answer on who may run automations on this device.
#include <algorithm>
#include <array>

#include "automation/sync/account_sync_phases.h"
#include "automation/context.h"
#include "base/json_text.h"
#include "automation/runs/run_record.h"
#include "automation/model/store.h"
#include "automation/sync/sync_state.h"
#include "base/text.h"
#include "base/thread_set.h"
#include "core/identity.h"
#include "core/log.h"

namespace telvoro {

namespace {

// The account refuses these for good; sending again would not help.
bool refused_for_good(std::string_view error) {
    // Each status is matched as text inside the error message. The leading space keeps a longer
    // number that merely ends in these digits, such as 1404, from counting as a 404.
    constexpr std::array<std::string_view, 4> kFinal{" 404", " 400", " 409", " 413"};
    return std::ranges::any_of(kFinal, [error](std::string_view status) { return error.contains(status); });
}

// An automation that could not be loaded counts as not backend-stored, so its runs are neither
// reported nor retried.
bool backend_stored(const std::optional<Json>& automation) {
    return automation && text_member(*automation, "storage") == "backend";
}

Status send_report(AutomationContext& context, const Json& body) {
    auto answer = send_account_action(context, "automation_run_report", body);
    if (!answer) return std::unexpected(answer.error());
    return {};
}

}  // namespace

// Copies only the listed members and skips absent ones, so anything else in the run record stays
// on the device. A run that is not an object still gives a report holding just the automation id.
Json build_run_report_body(std::string_view automation_id, const Json& run) {
    Json report = Json::object();
    for (const char* key : {"runId", "automationId", "kind", "trigger", "status", "startedAt", "endedAt", "exitCode"}) {
        if (run.is_object() && run.contains(key)) report[key] = run[key];
    }
    // Set after the copy, so the id passed in wins over the one in the record.
    report["automationId"] = automation_id;
    return Json{{"automationId", automation_id}, {"run", std::move(report)}};
}

void send_run_report(AutomationContext& context, const std::string& automation_id, const std::string& run_id,
                     const Json& body) {
    // The send comes before update_sync_state takes sync_lock, so a slow account does not hold up
    // other changes to the state.
    const auto sent = send_report(context, body);
    if (sent) return;
    log_warn("automation: {} run {}: run report not sent ({}) - retried with the next sync", automation_id, run_id,
             sent.error().message);
    // Only the two ids are queued, not the body: retry_pending_reports builds it again from the
    // run record.
    update_sync_state(context, [&](SyncState& state) {
        const std::pair<std::string, std::string> pair{automation_id, run_id};
        // A pair that is already waiting keeps its place and is not added twice.
        if (std::ranges::find(state.reports, pair) == state.reports.end()) state.reports.push_back(pair);
        // Over the limit the oldest pairs go first: with two too many, the first two are erased.
        if (state.reports.size() > kMaxPendingReports) {
            state.reports.erase(state.reports.begin(),
                                state.reports.begin() + static_cast<std::ptrdiff_t>(state.reports.size() -
                                                                                    kMaxPendingReports));
        }
    });
}

void spawn_run_report(const std::shared_ptr<AutomationContext>& context, const std::string& automation_id,
                      const std::string& run_id) {
    if (!context->account_transport || !backend_stored(load_automation(context->automations_dir, automation_id))) {
        return;
    }
    const auto run = read_run_record(context->runs_dir, automation_id, run_id);
    if (!run) return;
    // The body is built here, so the report shows the run as just read. The thread owns copies of
    // the ids and shares the context, so it needs nothing of the caller's to stay alive.
    auto thread = context->threads->spawn(
        "automation-report", [context, automation_id, run_id, body = build_run_report_body(automation_id, *run)] {
            send_run_report(*context, automation_id, run_id, body);
        });
    if (!thread) log_warn("automation: no report thread: {}", thread.error().message);
}

void retry_pending_reports(AutomationContext& context) {
    std::vector<std::pair<std::string, std::string>> pending;
    {
        // The lock covers only the copying of the list; the sends below run without it.
        std::lock_guard lock(context.sync_lock);
        pending = read_sync_state(context.sync_state_file).reports;
    }
    std::vector<std::pair<std::string, std::string>> dropped;
    for (const auto& pair : pending) {
        const auto& [automation_id, run_id] = pair;
        const auto run = read_run_record(context.runs_dir, automation_id, run_id);
        // With the record gone or the automation no longer backend-stored there is nothing left to
        // report, so the pair leaves the queue unsent.
        if (!run || !backend_stored(load_automation(context.automations_dir, automation_id))) {
            dropped.push_back(pair);
            continue;
        }
        const auto sent = send_report(context, build_run_report_body(automation_id, *run));
        // Any other failure keeps the pair queued for the next call.
        if (sent || refused_for_good(sent.error().message)) dropped.push_back(pair);
    }
    if (dropped.empty()) return;
    // Erases by value from the state as it is now instead of writing the earlier copy back, so
    // other pairs queued during the sends survive.
    update_sync_state(context, [&](SyncState& state) {
        std::erase_if(state.reports, [&](const auto& pair) { return std::ranges::find(dropped, pair) != dropped.end(); });
    });
}

Result<AutomationRights> automation_gate(const std::shared_ptr<AutomationContext>& context, std::string_view user) {
    // Trimmed and lower-cased, so different spellings of one id share a cache entry.
    const std::string id = to_lower_ascii(trim(user));
    if (!is_uuid_text(id)) return fail("not a user id");
    const auto runtime = sync_runtime(context);
    // Taken before the request, so the time spent waiting for the answer counts towards its age.
    const MonoTime now = context->host->clock->now();
    {
        std::lock_guard lock(runtime->gate_lock);
        const auto cached = runtime->gate_cache.find(id);
        if (cached != runtime->gate_cache.end() && now - cached->second.first < kGateCacheAge) {
            return cached->second.second;
        }
    }
    // Checked after the cache, so a fresh answer is still given when there is no transport.
    if (!context->account_transport) return fail(std::string(kNoBackend));
    auto answer = send_account_action(*context, "automation_gate", Json{{"user", id}});
    if (!answer) return std::unexpected(answer.error());
    // Failures return before the cache is written, so the next call asks again.
    if (auto error = answer_error(*answer)) return fail(*error);
    const Json& right_value = member_or_null(*answer, "right");
    const std::string right = right_value.is_string() ? right_value.get<std::string>() : "none";
    // Only a JSON true counts; a missing member, 1 or "true" does not.
    const bool allowed = member_or_null(*answer, "allowed") == Json(true);
    // "drive" with allowed gives may_run without is_owner; "owner" without allowed gives neither.
    const AutomationRights rights{.may_run = allowed && (right == "owner" || right == "drive"),
                                  .is_owner = allowed && right == "owner"};
    // The lock was released during the request, so two callers may both ask for one user; the
    // later one to get here overwrites the entry.
    std::lock_guard lock(runtime->gate_lock);
    // Old answers go, so the cache holds only the last minute's users.
    std::erase_if(runtime->gate_cache, [now](const auto& entry) { return now - entry.second.first >= kGateCacheAge; });
    runtime->gate_cache[id] = {now, rights};
    return rights;
}

}  // namespace telvoro
