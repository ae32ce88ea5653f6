#pragma once

#include <memory>

#include "app/neighbours.h"

namespace telvoro {

// The run loop's monitor tick bound to the device monitor.
std::unique_ptr<MonitorTick> new_device_monitor_tick();

}  // namespace telvoro
