#pragma once
// The run loop's daemon supervisor: launch and adoption of tel-vipd under the
// "vipd-supervisor" thread, bound to the VipdSupervisor interface.

#include <memory>

#include "app/neighbours.h"

namespace telvoro {

struct SharedLumoStats;

// The supervisor feeds every daemon output line to the run's Lumo-in statistics.
std::unique_ptr<VipdSupervisor> new_vipd_supervisor();

// The process's one Lumo-in statistics record, shared by the supervisor's line
// callback and the monitor tick.
std::shared_ptr<SharedLumoStats> agent_lumo_stats();

}  // namespace telvoro
