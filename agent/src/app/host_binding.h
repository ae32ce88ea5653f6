#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>

#include "app/neighbours.h"

namespace telvoro {

struct AutomationContext;
struct RouterSetup;
class BridgeCredentialsSlot;
namespace machost {
struct DesktopHostState;
}

// The run loop's local host bound to the host thread of port 1177.
std::unique_ptr<LocalHostStarter> new_host_thread_starter();

// Builds the process's one context from its parts: the host context (the
// gate, the limits, the home folder), the held sessions and the automation
// context (its folders and the run queue). The run loop holds the host part;
// its counters are read from the parts behind it.
std::unique_ptr<Automation> new_host_context_builder();

// The automation context behind a host context the run loop's builder made;
// none for any other.
std::shared_ptr<AutomationContext> automation_context_of(const std::shared_ptr<HostContext>& context);

// The run loop's held sessions: adopting the holders that still run
// after a restart.
std::unique_ptr<HeldSessions> new_held_sessions_binding();

// The running held sessions of the process, for the
// capability report; 0 before the context is built.
std::size_t running_held_sessions();

// Where the bridge publishes its current session for the process's session
// and run notices; the one slot of the process.
std::shared_ptr<BridgeCredentialsSlot> agent_push_credentials();

// The desktop host's admission bound into a router setup in place of the
// least one: its account checker over the state's support folder, the
// identity route, agent tickets, and the flag that ends the host when another
// account asks.
void bind_desktop_admission(RouterSetup& setup, const std::shared_ptr<machost::DesktopHostState>& state);

// The desktop host's context for the user's `home`: the sign-in gate over the
// state's listed-user check, and the router of `setup` with the admission of
// `state` bound into it.
std::shared_ptr<HostContext> new_desktop_host_context(const std::shared_ptr<machost::DesktopHostState>& state,
                                                      std::filesystem::path home, RouterSetup setup);

// The desktop host's own context: a process context for the user's `home`
// with its automations in `automation_dir` (its automation part returned), the sign-in gate over the
// state's listed-user check, and the router with the session routes, attach,
// the automation API, the desktop admission, the Mac host's own routes and
// its Trash bound.
std::shared_ptr<AutomationContext> new_desktop_automation_context(
    const std::shared_ptr<machost::DesktopHostState>& state, const std::filesystem::path& home,
    const std::filesystem::path& automation_dir, std::uint16_t port);

}  // namespace telvoro
