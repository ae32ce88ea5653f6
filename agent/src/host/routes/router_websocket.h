#pragma once
// The server side of a WebSocket on a connection whose upgrade the router has
// answered itself: frames read and written by hand, messages and frames of at
// most 65536 bytes, pings answered, a close answered with a close, and a
// bounded queue of what waits to be sent, which pings and pongs go ahead of.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "host/routes/route_neighbours.h"

namespace telvoro {

class HostConnection;

inline constexpr std::size_t kMaxWsMessageBytes = 65536;
// What may wait to be sent on one socket. A text past it is refused and the
// socket closes: its user should have stopped well before.
inline constexpr std::size_t kMaxWsQueuedBytes = 8 * 1024 * 1024;

// While more than this waits to be sent to a caller without Owner access,
// its messages wait unread: a peer that sends without reading what it is
// answered holds this much of the host's memory, not a whole queue. Pings,
// pongs and a close are still read and answered, behind at most
// `kWsHeldMessageBytes` of its messages; past those the peer is not read
// from until it reads.
inline constexpr std::size_t kWsReadPausedOver = 256 * 1024;
inline constexpr std::size_t kWsHeldMessageBytes = 64 * 1024;
// The owner's socket reads on whatever waits.
inline constexpr std::size_t kWsReadNeverPaused = SIZE_MAX;

// Once closing, a socket sends what it still holds and its close frame within
// `flush`, then waits at most `linger` for the peer's own close; a peer that
// stops reading or answering cannot keep the connection longer. A message
// begun and not finished within `unfinished` (the time a request's head and
// body get) closes the socket with 1008: a message is at most 64 KiB, and one
// whose last frame never comes would hold its bytes for as long as its peer
// keeps answering pings.
struct WsCloseTimes {
    std::chrono::milliseconds flush{std::chrono::seconds(10)};
    std::chrono::milliseconds linger{std::chrono::seconds(2)};
    std::chrono::milliseconds unfinished{std::chrono::seconds(15)};
};

// The WebSocket of an upgraded connection; it owns the connection from now
// on. Its messages are not read while more than `read_paused_over` bytes wait
// to be sent.
std::shared_ptr<AttachSocket> open_attach_socket(std::shared_ptr<HostConnection> connection,
                                                 WsCloseTimes close_times = {},
                                                 std::size_t read_paused_over = kWsReadNeverPaused);

}  // namespace telvoro
