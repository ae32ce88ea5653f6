#pragma once
// Turning one older v1 project into an automation: definition, schedule,
// secrets, variables, agent prompts, messages and the trained program are
// carried over, and the v1 folder is marked imported and switched off so the
// older runner leaves it alone.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"
#include "host/routes/route_neighbours.h"

namespace telvoro {

struct AutomationContext;

// POST /agent/automation/v1/<project>/import for `account`.
JsonAnswer import_v1_project_route(AutomationContext& context, std::string_view project_id,
                                   const std::string& account, std::int64_t now);

}  // namespace telvoro
