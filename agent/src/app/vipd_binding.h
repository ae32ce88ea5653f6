#pragma once
// The run loop's daemon supervisor: launch and adoption of tel-vipd under the
// "vipd-supervisor" thread, bound to the VipdSupervisor interface.

#include <memory>

#include "app/neighbours.h"

namespace telvoro {

std::unique_ptr<VipdSupervisor> new_vipd_supervisor();

}  // namespace telvoro
