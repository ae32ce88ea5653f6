#pragma once
// The server side of a WebSocket on a connection whose upgrade the router has
// answered itself: frames read and written by hand, messages and frames of at
// most 65536 bytes, pings answered, a close answered with a close.

#include <cstddef>
#include <memory>

#include "host/route_neighbours.h"

namespace telvoro {

class HostConnection;

inline constexpr std::size_t kMaxWsMessageBytes = 65536;

// The WebSocket of an upgraded connection; it owns the connection from now on.
std::shared_ptr<AttachSocket> open_attach_socket(std::shared_ptr<HostConnection> connection);

}  // namespace telvoro
