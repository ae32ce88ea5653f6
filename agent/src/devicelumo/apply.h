#pragma once
// Puts a fresh config into the service state and stops the tunnels whose target changed.

#include "devicelumo/service_state.h"

namespace telvoro::devicelumo {

void apply_lumo_config(LumoServiceState& state, LumoConfig config);

}  // namespace telvoro::devicelumo
