#pragma once
// Inside the bridge only: one control session on an open socket, from hello to
// its end, and the driver that cycles through configuration, session fetch,
// registration, connect, session and the wait after a failure.

#include <chrono>
#include <memory>

#include "service/bridge_runtime.h"
#include "service/bridge_socket.h"

namespace telvoro {

// How a session ended: normally (with its length, refusal and whether it was
// welcomed), because the run loop asked the bridge to stop, or because the
// state moved to one in which the bridge does not connect.
struct SessionEnd {
    enum class Kind { Normal, Stopped, StateLeft };
    Kind kind = Kind::Normal;
    std::chrono::milliseconds length{0};
    BridgeRefusal refusal{BridgeRefusal::Transient{TransientCause::ConnectionLost, std::nullopt}};
    bool welcomed = false;
};

struct SessionInputs {
    BridgeRuntime& runtime;
    const BridgeLink& link;
    const BridgeContext& context;
    const BridgeSession& session;
    std::shared_ptr<BridgeEventHandler> handler;
};

boost::asio::awaitable<SessionEnd> run_control_session(SessionInputs inputs, std::shared_ptr<ControlSocket> socket);

// The handler's snapshot from the blocking pool; the empty snapshot when it failed.
boost::asio::awaitable<CapabilitySnapshot> take_capability_snapshot(BridgeRuntime& runtime,
                                                                    const std::shared_ptr<BridgeEventHandler>& handler);

struct DriverInputs {
    BridgeLink link;
    std::shared_ptr<ConfigReloader> reloader;
    std::shared_ptr<BridgeEventHandler> handler;
};

// Runs until the view says stopping.
boost::asio::awaitable<void> run_bridge_driver(BridgeRuntime& runtime, DriverInputs inputs);

}  // namespace telvoro
