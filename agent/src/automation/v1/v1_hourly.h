#pragma once
// What the monitor's hourly run of the older v1 runner asks of the v1
// projects: whether one is left that is active and not imported yet, read as
// the home's owner.

#include <filesystem>

#include "host/monitor/smart_automation.h"

namespace telvoro {

// The v1 project readers, in the form the monitor tick takes them: the list
// holds the first project still pending, or none. They read as the owner of
// `home`, the home the agent serves.
SmartAutomationOps v1_hourly_ops(const std::filesystem::path& home);

}  // namespace telvoro
