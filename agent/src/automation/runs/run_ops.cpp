/*
 * Passes the automation API's start, cancel and launch calls on to the run machinery, and turns
 * each RunRefusal into the error together with its finished answer body, so that callers need not
 * know the machinery's own types.
 */
#include "automation/runs/run_ops.h"

#include "automation/context.h"
#include "automation/runs/run_launch.h"
#include "automation/runs/run_start.h"

namespace telvoro {

namespace {

RunRefused refused(const RunRefusal& refusal) { return RunRefused{refusal.error, run_refusal_body(refusal)}; }

}  // namespace

std::expected<StartedRunIds, RunRefused> start_run(const std::shared_ptr<AutomationContext>& context,
                                                   const RunStartCall& request) {
    RunStartRequest start{
        .automation_id = request.automation_id,
        .kind = request.kind,
        .input = request.input,
        .trigger = request.trigger,
        .caller = std::nullopt,
        .author_gate = {},
    };
    // An account whose rights are not known counts as one without full rights. With no account
    // there is no caller at all, so check_start skips its test of the caller's rights and the
    // author check still applies.
    if (request.account) start.caller = RunCaller{*request.account, request.full_rights.value_or(false)};
    auto started = start_automation_run(context, start);
    if (!started) return std::unexpected(refused(started.error()));
    return StartedRunIds{started->run_id, started->session_id};
}

std::expected<nlohmann::json, RunRefused> cancel_run(const std::shared_ptr<AutomationContext>& context,
                                                     const std::string& automation_id, const std::string& run_id) {
    auto cancelled = cancel_automation_run(context, automation_id, run_id);
    if (!cancelled) return std::unexpected(refused(cancelled.error()));
    return *cancelled;
}

void launch_runs(const std::shared_ptr<AutomationContext>& context) { launch_queued_runs(context); }

bool framework_ready(const AutomationContext& context) { return framework_installed(context); }

}  // namespace telvoro
