#include "automation/run_ops.h"

#include "automation/context.h"

namespace telvoro {

namespace {

ApiError not_carried() { return internal_error("runs are not carried by this build"); }

}  // namespace

std::expected<StartedRun, ApiError> start_run(const std::shared_ptr<AutomationContext>&, const RunStartRequest&,
                                              std::int64_t) {
    return std::unexpected(not_carried());
}

std::expected<nlohmann::json, ApiError> cancel_run(const std::shared_ptr<AutomationContext>&, const std::string&,
                                                   const std::string&, std::int64_t) {
    return std::unexpected(not_carried());
}

void launch_runs(const std::shared_ptr<AutomationContext>&) {}

bool framework_ready(const AutomationContext&) { return false; }

}  // namespace telvoro
