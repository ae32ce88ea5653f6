/*
 * Runs a context's syncs on a background thread and holds small JSON helpers that the push and
 * pull phases use. A wake sets `sync_wake`, and the caller that turns `running` from false to true
 * starts the thread, whose loop calls run_backend_sync until no wake is left. An attempt holds the
 * runtime's `body` mutex, pushes, pulls, retries reports and then writes its time and error into
 * the sync state. A failed push or pull ends the attempt, but what was stored before it stays.
 */
#include "automation/sync/account_sync.h"

#include <climits>
#include <vector>

#include <fmt/format.h>

#include "automation/context.h"
#include "automation/sync/account_sync_phases.h"
#include "automation/sync/sync_state.h"
#include "base/thread.h"
#include "base/thread_set.h"
#include "core/log.h"

namespace telvoro {

namespace {

// The context does not carry the sync's own flags and caches, so they live
// here, one entry per live context; an entry goes with its context.
void sync_loop(const std::shared_ptr<AutomationContext>& context, const std::shared_ptr<SyncRuntime>& runtime,
               const std::stop_token& stop) {
    // Clearing the wake before a run lets a request made during that run count as one more.
    while (true) {
        while (!stop.stop_requested() && context->sync_wake.exchange(false)) (void)run_backend_sync(context);
        // A request that arrives after the last exchange but before this store starts no thread of
        // its own, so the wake is read again afterwards. Exchanging `running` then decides whether
        // this loop or a newly started thread serves it.
        runtime->running.store(false);
        if (stop.stop_requested() || !context->sync_wake.load() || runtime->running.exchange(true)) return;
    }
}

}  // namespace

std::shared_ptr<SyncRuntime> sync_runtime(const std::shared_ptr<AutomationContext>& context) {
    return context->sync_runtime;
}

void wake_known_sync(AutomationContext& context) {
    if (auto held = context.weak_from_this().lock()) spawn_automation_sync_thread(held);
}

std::optional<std::int64_t> json_rev(const Json& value) {
    if (!value.is_number_integer()) return std::nullopt;
    // 9223372036854775808 is one above the limit and would turn negative in the cast, so it counts
    // as no revision.
    if (value.is_number_unsigned() && value.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
        return std::nullopt;
    }
    return value.get<std::int64_t>();
}

// The reference points into `object` or at a shared static null, so the object must outlive it.
const Json& member_or_null(const Json& object, std::string_view key) {
    static const Json null_value;
    if (!object.is_object()) return null_value;
    const auto it = object.find(key);
    return it == object.end() ? null_value : *it;
}

std::optional<std::string> answer_error(const Json& answer) {
    const Json& error = member_or_null(answer, "error");
    if (error.is_string()) return error.get<std::string>();
    return std::nullopt;
}

Result<Json> send_account_action(const AutomationContext& context, std::string_view action, const Json& body) {
    const std::shared_ptr<AutomationTransport> transport = context.account_transport;
    if (!transport) return fail(std::string(kNoBackend));
    Json request = body.is_object() ? body : Json::object();
    request["action"] = action;
    return transport->call_account_action(request);
}

void spawn_automation_sync_thread(const std::shared_ptr<AutomationContext>& context) {
    if (!context->account_transport) return;
    // The wake is set before `running` is tested; the other way round, a loop about to end could
    // miss this request.
    context->sync_wake.store(true);
    const auto runtime = sync_runtime(context);
    if (runtime->running.exchange(true)) return;
    context->last_sync.store(context->host->clock->now_unix());
    auto thread = context->threads->spawn("automation-sync", [context, runtime](std::stop_token stop) {
        sync_loop(context, runtime, stop);
    });
    if (!thread) {
        log_warn("automation: no sync thread: {}", thread.error().message);
        // Without this reset, later wakes would see a running sync and start nothing.
        runtime->running.store(false);
    }
}

Status run_backend_sync(const std::shared_ptr<AutomationContext>& context) {
    const auto runtime = sync_runtime(context);
    std::lock_guard body(runtime->body);
    Result<SyncCounts> result = context->account_transport ? sync_with_account(context) : fail(std::string(kNoBackend));
    const std::string at = format_utc_time(context->host->clock->now_unix());
    update_sync_state(*context, [&](SyncState& state) {
        state.last_sync_at = at;
        state.last_error = result ? std::nullopt : std::optional(result.error().message);
    });
    if (!result) {
        log_warn("automation: backend sync failed: {}", result.error().message);
        return std::unexpected(result.error());
    }
    return {};
}

Result<SyncCounts> sync_with_account(const std::shared_ptr<AutomationContext>& context) {
    auto pushed = push_local_changes(*context);
    if (!pushed) return std::unexpected(pushed.error());
    // After a conflict the pull begins at cursor 0, since the account's copy may lie before the
    // stored cursor.
    auto pulled = pull_account_changes(context, pushed->conflicts > 0);
    if (!pulled) return std::unexpected(pulled.error());
    retry_pending_reports(*context);
    const SyncCounts counts{pushed->pushed, pushed->conflicts, pulled->applied, pulled->deleted};
    if (counts.pushed + counts.conflicts + counts.applied + counts.deleted > 0) {
        log_info("automation: backend sync - {} pushed, {} conflict(s), {} applied, {} deleted", counts.pushed,
                 counts.conflicts, counts.applied, counts.deleted);
    }
    return counts;
}

std::string push_error_text(std::string_view code) {
    if (code == "AUTOMATION-PLAINTEXT") {
        return "not stored in the account: the account copy comes with the end-to-end encryption - it stays and "
               "runs on this device";
    }
    if (code == "AUTOMATION-TOO-LARGE") return "not stored in the account: the definition is larger than 256 KB";
    // The pull compares stored errors with this exact text to clear a settled conflict, so text
    // already saved must still match it.
    if (code == "AUTOMATION-CONFLICT") return "changed in the account meanwhile - the account's copy was taken";
    if (code == "AUTOMATION-DEVICE-ONLY") return "not stored in the account: the server saw it as device-only";
    return fmt::format("not stored in the account: {}", code);
}

}  // namespace telvoro
