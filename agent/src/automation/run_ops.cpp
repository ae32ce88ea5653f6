/*
 * Refuses to start or cancel runs, launches nothing and reports the framework as not ready, so
 * callers get a definite error instead of waiting for a run.
 */
#include "automation/run_ops.h"

#include "automation/context.h"

namespace telvoro {

namespace {

// The refusal carries the same error twice, as the ApiError itself and as a JSON body with its
// code and message.
RunRefused not_carried() {
    const ApiError error = internal_error("runs are not carried by this build");
    return RunRefused{error, nlohmann::json{{"error", error.code}, {"message", error.message}}};
}

}  // namespace

std::expected<StartedRunIds, RunRefused> start_run(const std::shared_ptr<AutomationContext>&, const RunStartCall&,
                                              std::int64_t) {
    return std::unexpected(not_carried());
}

std::expected<nlohmann::json, RunRefused> cancel_run(const std::shared_ptr<AutomationContext>&, const std::string&,
                                                   const std::string&, std::int64_t) {
    return std::unexpected(not_carried());
}

void launch_runs(const std::shared_ptr<AutomationContext>&) {}

bool framework_ready(const AutomationContext&) { return false; }

}  // namespace telvoro
