#pragma once
// How the automation API and the scheduler start, cancel and launch runs: the
// one place that knows the run machinery's own calls.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "automation/api_error.h"
#include "automation/definition.h"

namespace telvoro {

struct AutomationContext;

struct RunStartRequest {
    std::string automation_id;
    RunKind kind = RunKind::Execute;
    std::optional<std::string> input;
    std::string trigger;                 // "manual", "schedule" or "message"
    std::optional<std::string> account;  // none: not started for a person
    std::optional<bool> full_rights;     // none: rights not known (the scheduler)
};

struct StartedRun {
    std::string run_id;
    std::string session_id;
};

std::expected<StartedRun, ApiError> start_run(const std::shared_ptr<AutomationContext>& context,
                                              const RunStartRequest& request, std::int64_t now);
// The answer body ({"ok": true} and maybe the final "status") or the refusal.
std::expected<nlohmann::json, ApiError> cancel_run(const std::shared_ptr<AutomationContext>& context,
                                                   const std::string& automation_id, const std::string& run_id,
                                                   std::int64_t now);
// Starts the queued runs that may start now.
void launch_runs(const std::shared_ptr<AutomationContext>& context);
// The Node framework the runs need is in place.
bool framework_ready(const AutomationContext& context);

}  // namespace telvoro
