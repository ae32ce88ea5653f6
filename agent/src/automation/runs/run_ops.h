#pragma once
// How the automation API and the scheduler start, cancel and launch runs: the
// one place that knows the run machinery's own calls. Runs take their times
// from the context's clock.

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "automation/api/api_error.h"
#include "automation/model/definition.h"

namespace telvoro {

struct AutomationContext;

struct RunStartCall {
    std::string automation_id;
    RunKind kind = RunKind::Execute;
    std::optional<std::string> input;
    std::string trigger;                 // "manual", "schedule" or "message"
    std::optional<std::string> account;  // none: not started for a person
    std::optional<bool> full_rights;     // none: rights not known (the scheduler)
};

// A refused start or cancel: the error, and the whole answer body (which may
// carry more than the error, such as a tool's readiness report).
struct RunRefused {
    ApiError error;
    nlohmann::json body;
};

struct StartedRunIds {
    std::string run_id;
    std::string session_id;
};

std::expected<StartedRunIds, RunRefused> start_run(const std::shared_ptr<AutomationContext>& context,
                                              const RunStartCall& request);
// The answer body ({"ok": true} and maybe the final "status") or the refusal.
std::expected<nlohmann::json, RunRefused> cancel_run(const std::shared_ptr<AutomationContext>& context,
                                                   const std::string& automation_id, const std::string& run_id);
// Starts the queued runs that may start now.
void launch_runs(const std::shared_ptr<AutomationContext>& context);
// The Node framework the runs need is in place.
bool framework_ready(const AutomationContext& context);

}  // namespace telvoro
