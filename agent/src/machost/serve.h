#pragma once
// The serving body of `desktop-host`: the host API and the Mac host's own
// routes on the bind address for the account the Mac app pushed, the login
// item and welcome window kept in order, the app's self-update thread, the
// whoami responder, and a one-second tick (scheduler, held sessions, tool
// search path, record pruning) until an update, another account or a signal
// ends it.

#include <functional>
#include <memory>

#include "machost/desktop_state.h"
#include "machost/startup.h"

namespace telvoro {
struct AutomationContext;
}

namespace telvoro::machost {

// Builds the process's automation context for the state and the
// configuration, beside its held sessions and its host context (the desktop
// host's gate, admission and routes bound).
using BuildDesktopContext = std::function<std::shared_ptr<AutomationContext>(
    const std::shared_ptr<DesktopHostState>& state, const DesktopHostConfig& config)>;

// Runs the runtime to the end; 70 when no runtime can be built, else 0.
int serve_desktop_host(DesktopHostStart start, const BuildDesktopContext& build_context);

// Gives the whoami responder the device id of the current identity.
void sync_whoami_device_id(DesktopHostState& state);

// The CLI choices the earlier helper kept in its defaults, taken over once.
void take_over_cli_choices(const std::filesystem::path& support_dir);

}  // namespace telvoro::machost
