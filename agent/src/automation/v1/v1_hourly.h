#pragma once
// What the monitor's hourly run of the older v1 runner asks of the v1
// projects: whether one is left that is active and not imported yet, read as
// the home's owner.

#include "host/monitor/smart_automation.h"

namespace telvoro {

// The v1 project readers, in the form the monitor tick takes them: the list
// holds the first project still pending, or none.
SmartAutomationOps v1_hourly_ops();

}  // namespace telvoro
