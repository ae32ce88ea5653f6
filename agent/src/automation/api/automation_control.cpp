/*
 * Carries out control messages that ask for a sync, a run or a cancel. Each message gets its own
 * thread, which passes it to the handler for its kind. Runs and cancels load the definition and
 * check the author's rights before they call the run operations, which come in as a ControlRunOps
 * so that a caller can supply others. Nothing is returned to the sender from here: outcomes go to
 * the log, and a refused run of a backend automation is also recorded as a failed run.
 */
#include "automation/api/automation_control.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "automation/context.h"
#include "automation/model/definition.h"
#include "automation/model/ids.h"
#include "automation/model/store.h"
#include "automation/runs/run_record.h"
#include "automation/sync/account_sync.h"
#include "base/json_text.h"
#include "base/thread.h"
#include "base/thread_set.h"
#include "core/log.h"

namespace telvoro {

namespace {

constexpr std::string_view kOwnerOnly =
    "full access, dontAsk and bypassPermissions automations are for the device owner or a company admin only";

// Log lines name an author by the start of its id.
std::string shown(const std::string& author) { return author.substr(0, 14); }

// Picks the most telling text: the body's message, then its error code if asked for, then the
// fallback. A body holding only a code shows that code for a start but "not cancelled" for a
// cancel.
std::string refusal_text(const RunRefused& refused, std::string_view fallback, bool with_code) {
    const std::string message = text_member(refused.body, "message");
    if (!message.empty()) return message;
    if (with_code) {
        if (const std::string code = text_member(refused.body, "error"); !code.empty()) return code;
    }
    return std::string(fallback);
}

// The refusal reason, or none when the run may go ahead.
std::optional<std::string> check_author(const std::shared_ptr<AutomationContext>& context, const Json& automation,
                                        const std::string& author, std::optional<bool>& is_owner) {
    // A check that cannot be made refuses the run, just as a missing right does.
    const auto rights = automation_gate(context, author);
    if (!rights) return fmt::format("the author's right could not be checked ({})", rights.error().message);
    if (!rights->may_run) return std::string("the author may not run automations on this device");
    if (!rights->is_owner && wants_full_access(automation)) return std::string(kOwnerOnly);
    // Written only when the author passes; the caller hands it to the start as full_rights, so the
    // rights are not asked for again here.
    is_owner = rights->is_owner;
    return std::nullopt;
}

// A refusal by the author check and one by the start itself end in the same place below, so both
// are logged and recorded alike.
void handle_run(const AutomationRun& run, const std::shared_ptr<AutomationContext>& context, const ControlRunOps& runs) {
    auto automation = load_automation(context->automations_dir, run.id);
    if (!automation) {
        // The account may have it already: one sync may bring it.
        (void)run_backend_sync(context);
        // The sync's result is ignored because this second load alone decides whether the
        // automation is there.
        automation = load_automation(context->automations_dir, run.id);
    }
    if (!automation) {
        log_warn("automation: {}: run of {} refused - no such automation on this device", run.request_id, run.id);
        return;
    }
    const std::int64_t now = context->host->clock->now_unix();
    std::optional<bool> is_owner;
    std::optional<std::string> refused = check_author(context, *automation, run.by, is_owner);
    if (!refused) {
        // An empty input is passed as none, so the start can tell it from a given text.
        RunStartCall call{.automation_id = run.id,
                          .kind = parse_run_kind(run.kind),
                          .input = run.input.empty() ? std::nullopt : std::optional(run.input),
                          .trigger = run.trigger,
                          .account = run.by,
                          .full_rights = is_owner};
        const auto started = runs.start(context, call);
        if (started) {
            log_info("automation: {}: {} {} run {} by {}", run.request_id, run.trigger, run.id, started->run_id,
                     shown(run.by));
            return;
        }
        refused = refusal_text(started.error(), "not started", true);
    }
    log_warn("automation: {}: {} run of {} by {} refused - {}", run.request_id, run.trigger, run.id, shown(run.by),
             *refused);
    // Only backend automations get a failed run on record; for others the log line above is the
    // only trace. A run of an unknown automation returned earlier and leaves no record.
    if (text_member(*automation, "storage") == "backend") {
        (void)record_failed_run(RunFolders{context->automations_dir, context->runs_dir}, run.id, run.kind, run.trigger,
                                *refused, now, run_end_hooks(context));
    }
}

// Gives the reason for a refusal, or none once the run is cancelled. The cheap local checks come
// first, so the author's rights are looked up only for a known automation and a well-formed run
// id.
std::optional<std::string> cancel_refusal(const AutomationCancel& cancel,
                                          const std::shared_ptr<AutomationContext>& context, const ControlRunOps& runs) {
    const auto automation = load_automation(context->automations_dir, cancel.id);
    if (!automation) return std::string("no such automation on this device");
    if (!is_valid_run_id(cancel.run_id)) return std::string("no such run on this device");
    const auto rights = automation_gate(context, cancel.by);
    if (!rights) return fmt::format("the author's right could not be checked ({})", rights.error().message);
    // Cancelling needs the same rights as running: an author who may run but is not an owner
    // cannot cancel an automation that wants full access.
    if (!rights->may_run || (!rights->is_owner && wants_full_access(*automation))) {
        return std::string("the author may not cancel this automation's runs");
    }
    const auto cancelled = runs.cancel(context, cancel.id, cancel.run_id);
    if (!cancelled) return refusal_text(cancelled.error(), "not cancelled", false);
    return std::nullopt;
}

void handle_cancel(const AutomationCancel& cancel, const std::shared_ptr<AutomationContext>& context,
                   const ControlRunOps& runs) {
    if (const auto refused = cancel_refusal(cancel, context, runs)) {
        log_warn("automation: {}: cancel of {} {} by {} refused - {}", cancel.request_id, cancel.id, cancel.run_id,
                 shown(cancel.by), *refused);
        return;
    }
    log_info("automation: {}: {} run {} cancelled by {}", cancel.request_id, cancel.id, cancel.run_id,
             shown(cancel.by));
}

}  // namespace

ControlRunOps real_control_run_ops() { return ControlRunOps{.start = start_run, .cancel = cancel_run}; }

// The thread gets its own copies of the control and the shared context pointer, so both outlive
// this call. Without a context the control is dropped.
void control_automation(const std::shared_ptr<AutomationContext>& context, const AutomationControl& control) {
    if (!context) return;
    // The bridge is not held up by the checks, the sync or the start.
    auto thread = context->threads->spawn("automation-control",
                                          [context, control] { handle_automation_control(control, context); });
    // The control is not tried again when no thread can be started.
    if (!thread) log_warn("automation: no control thread: {}", thread.error().message);
}

void handle_automation_control(const AutomationControl& control, const std::shared_ptr<AutomationContext>& context,
                               const ControlRunOps& runs) {
    if (std::holds_alternative<AutomationSync>(control)) {
        // Hands the sync to a further thread, whereas a run of an unknown automation syncs on the
        // control thread and waits for the result.
        spawn_automation_sync_thread(context);
    } else if (const auto* run = std::get_if<AutomationRun>(&control)) {
        handle_run(*run, context, runs);
    } else if (const auto* cancel = std::get_if<AutomationCancel>(&control)) {
        handle_cancel(*cancel, context, runs);
    }
}

}  // namespace telvoro
