#pragma once
// What the monitor's hourly run of the older v1 runner asks of the v1
// projects: which exist, which are active, which were imported already.

#include "host/monitor/smart_automation.h"

namespace telvoro {

// The v1 project readers, in the form the monitor tick takes them.
SmartAutomationOps v1_hourly_ops();

}  // namespace telvoro
