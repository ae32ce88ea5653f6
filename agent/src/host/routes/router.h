#pragma once
// The router of the main port: serves one connection from its first byte to
// its answer. It reads the request, runs the desktop host's browser checks,
// answers the WebSocket attach, admits the caller through the device gate,
// answers every refusal and hands the request to its route: the identity
// answer and the file routes of its own, the automation API, the desktop
// host's routes and, last, the session routes.
//
// What differs between the hosts that run it (the unattended agent, the
// desktop host) is carried by its setup: which account checker it holds.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/layout.h"
#include "host/host_context.h"
#include "host/routes/route_neighbours.h"
#include "host/routes/router_websocket.h"

namespace telvoro {

class HostConnection;

struct RouterSetup {
    // Only the desktop host holds this: browser checks, its identity route
    // and agent tickets.
    std::optional<AccountChecker> desktop;
    // The unattended agent's: device admission of the file and CLI routes.
    std::optional<AccountChecker> unattended;
    // The unattended agent's install, whose folders the file routes never serve.
    std::optional<InstallLayout> layout;
    // The running program, whose folder the file routes never serve.
    std::optional<std::string> executable;
    // Empty operations are filled with the least ones.
    RouteNeighbours neighbours;
    // How a request is read on a host without a file host (with one: the
    // context's own read settings).
    HostReadSettings without_file_host{std::chrono::seconds(15), false};
    // The look at a connection's first line when the compatibility API is on.
    std::chrono::milliseconds peek_limit{std::chrono::seconds(15)};
    std::chrono::milliseconds peek_every{10};
    // How long a closing attach socket may take to send what it still holds
    // and then waits for the peer's own close.
    WsCloseTimes attach_close;
};

// The host whose files the router serves: `desktop`, else `unattended`.
const std::optional<AccountChecker>& router_file_host(const RouterSetup& setup);

// Serves the connection; the answer is written (or the connection given up)
// when the last work started for it ends.
void route_host_request(const std::shared_ptr<HostConnection>& connection,
                        const std::shared_ptr<const RouterSetup>& router);

// The router as a host context's `route`.
HostConnectionHandler new_host_router(RouterSetup setup);

class MemoryHold;

// Runs the automation API on the blocking pool and writes its answer: JSON,
// or a run's file as it is. `body_memory`, what the call's body holds in its
// caller's memory turn, goes once the API is done with the body.
void dispatch_automation_request(const std::shared_ptr<HostConnection>& connection, AutomationCall call,
                                 const RouteNeighbours& neighbours,
                                 std::vector<std::shared_ptr<MemoryHold>> body_memory = {});

}  // namespace telvoro
