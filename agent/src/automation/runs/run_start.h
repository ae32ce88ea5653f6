#pragma once
// The one way into a run: checks whether an automation may and can run now,
// records the run "queued" and asks the launcher to start what may start; and
// the cancelling of a queued or running run.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "automation/api/api_error.h"
#include "automation/model/definition.h"
#include "sessions/tools/readiness.h"

namespace telvoro {

struct AutomationContext;

// Who asks for a run; none for a start not made for a person (the scheduler).
struct RunCaller {
    std::string name;  // a user id; may be empty
    bool full_rights = false;  // device owner or company admin
};

// A refusal: the API error and, when a tool is not ready, its readiness report.
struct RunRefusal {
    ApiError error;
    std::optional<Readiness> ready;
};

// The body {"error", "message"} (and "ready") of a refusal.
nlohmann::json run_refusal_body(const RunRefusal& refusal);

struct StartedRun {
    std::string run_id;
    std::string session_id;
};

// The account's answer on a user's rights on this device.
struct AuthorRights {
    bool may_run = false;
    bool is_owner = false;
};
// Asks the account about a user; the error text when it cannot tell.
using AuthorGate = std::function<std::expected<AuthorRights, std::string>(std::string_view user)>;

struct RunStartRequest {
    std::string automation_id;
    RunKind kind = RunKind::Execute;
    std::optional<std::string> input;
    std::string trigger;  // "manual", "schedule" or "message"
    std::optional<RunCaller> caller;
    AuthorGate author_gate;  // empty: the account's automation gate
};

// Owner rights are needed for "access" "full", or without an access setting
// for the permission modes "dontAsk" and "bypassPermissions".
bool needs_owner_rights(const nlohmann::json& automation);

std::expected<StartedRun, RunRefusal> start_automation_run(const std::shared_ptr<AutomationContext>& context,
                                                           const RunStartRequest& request);

// {"ok": true} for a run it cancelled, {"ok": true, "status": ...} for one
// that is no longer queued or running.
std::expected<nlohmann::json, RunRefusal> cancel_automation_run(const std::shared_ptr<AutomationContext>& context,
                                                                std::string_view automation_id,
                                                                std::string_view run_id);

}  // namespace telvoro
