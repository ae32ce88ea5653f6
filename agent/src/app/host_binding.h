#pragma once

#include <memory>

#include "app/neighbours.h"

namespace telvoro {

// The run loop's local host bound to the host thread of port 1177.
std::unique_ptr<LocalHostStarter> new_host_thread_starter();

// Builds the process's host context. Until automation is part of the build the
// context carries the gate, the limits and the home folder alone.
std::unique_ptr<Automation> new_host_context_builder();

}  // namespace telvoro
