#pragma once
// The run loop's check of the device identity and the agent configuration:
// at start and once a minute, and the `evaluated` event of the state machine.

#include "core/connection_state.h"

namespace telvoro {

struct InstallLayout;

// Reads the identity folder and the properties file; logs nothing.
IdentityCheck check_identity_and_config(const InstallLayout& layout);

}  // namespace telvoro
