#pragma once
// What the kernel knows of a connected TCP socket, read without touching its
// bytes: whether it is still established both ways, and how many bytes wait
// to be read.

#include <cstddef>
#include <optional>

namespace telvoro {

enum class TcpStanding {
    Established,  // both sides may still send
    PeerEnded,    // the peer ended its sending side; ours is open
    Ended         // shut on our side, reset or closed
};

// The socket's standing; none when the kernel would not say.
std::optional<TcpStanding> tcp_standing(int fd);

// Bytes received and not yet read; none when the kernel would not say.
std::optional<std::size_t> unread_bytes(int fd);

// Bytes written and not yet taken by the peer (sent unacknowledged, or not
// sent); none when the kernel would not say.
std::optional<std::size_t> unsent_bytes(int fd);

}  // namespace telvoro
