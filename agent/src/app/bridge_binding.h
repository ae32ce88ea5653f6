#pragma once

#include <memory>

#include "app/neighbours.h"

namespace telvoro {

// The run loop's bridge bound to the control session's thread "bridge".
std::unique_ptr<BridgeStarter> new_control_session_starter();

}  // namespace telvoro
