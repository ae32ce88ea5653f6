#pragma once
// What the service asks of the device's automations over the control session:
// a sync with the account, a run, or a cancel, on behalf of a user of the
// account whose right is checked with the account first. Nothing is answered
// to the service; outcomes show in the run records, run reports and the log.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "automation/runs/run_ops.h"
#include "service/protocol.h"

namespace telvoro {

struct AutomationContext;

// The run machinery as the control thread uses it; tests put recorders in its place.
struct ControlRunOps {
    std::function<std::expected<StartedRunIds, RunRefused>(const std::shared_ptr<AutomationContext>&,
                                                         const RunStartCall&)>
        start;
    std::function<std::expected<nlohmann::json, RunRefused>(const std::shared_ptr<AutomationContext>&,
                                                          const std::string& automation_id,
                                                          const std::string& run_id)>
        cancel;
};
ControlRunOps real_control_run_ops();

// Starts the "automation-control" thread for one message and returns at once;
// without a context the message is dropped.
void control_automation(const std::shared_ptr<AutomationContext>& context, const AutomationControl& control);

// The thread's body.
void handle_automation_control(const AutomationControl& control, const std::shared_ptr<AutomationContext>& context,
                               const ControlRunOps& runs = real_control_run_ops());

}  // namespace telvoro
