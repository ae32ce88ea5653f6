#pragma once
// The routes under /agent/automation (singular): whether the device can run
// automations, and the framework jobs an owner or admin starts, with their
// logs for the apps to follow.

#include <string>

#include "automation/api/api_routes.h"
#include "automation/framework/framework.h"

namespace telvoro {

// Every request whose first segment after "agent" is "automation".
JsonAnswer route_framework_request(const ApiCall& call);

// "j-" and eight lower-case hexadecimal digits of a random 32-bit number.
std::string new_framework_job_id();

}  // namespace telvoro
