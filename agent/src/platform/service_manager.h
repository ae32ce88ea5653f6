#pragma once
// The service manager that started this process (systemd here; none on macOS,
// where launchd watches the agent without being told anything).

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"

namespace telvoro::platform {

// A service manager waits for this process's notices (NOTIFY_SOCKET is set).
bool service_manager_listens();

// Sends one notice ("READY=1", "WATCHDOG=1", ...). Fails only when the
// manager's library cannot be loaded; a notice it does not take is the
// manager's to notice (a missed ping restarts the agent).
Status notify_service_manager(const std::string& message);

// WATCHDOG_USEC, when the manager watches this process.
std::optional<std::uint64_t> service_watchdog_usec();

}  // namespace telvoro::platform
