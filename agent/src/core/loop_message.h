#pragma once
// What passes between the bridge thread and the run loop: stamped connection
// events, session changes, bridge ticks and presence notes on one channel; the
// run loop's view of the connection state on one watch.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "base/channel.h"
#include "base/watch.h"
#include "core/connection_state.h"

namespace telvoro {

struct StampedEvent {
    ConnectionEvent event;
    std::uint64_t stamp = 0;
};

// The bridge session key, or none when the session was dropped.
struct SessionChanged {
    std::optional<std::string> session_key;
};

struct BridgeTick {};

// A presence note; kind 2 is sent when the service welcomes the device.
struct PresenceNote {
    std::uint8_t kind = 0;
};
inline constexpr std::uint8_t kPresenceWelcomed = 2;

using LoopMessage = std::variant<StampedEvent, SessionChanged, BridgeTick, PresenceNote>;

// The run loop's view of the connection state, read by the bridge.
struct ConnectionView {
    std::optional<std::uint32_t> retry_after;
    std::uint64_t stamp = 0;
    ConnectionStateKind kind = ConnectionStateKind::Registering;
    ConnectionReason reason = ConnectionReason::Start;
    bool stopping = false;
};

// Both ends of the link as the run loop creates them before it starts the
// bridge. The bridge side is copied freely into its tasks.
struct BridgeLink {
    Sender<LoopMessage> sender;
    WatchReader<ConnectionView> view;
    std::shared_ptr<std::atomic<std::uint64_t>> stamps;
};

}  // namespace telvoro
