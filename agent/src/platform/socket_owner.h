#pragma once
// Who is at the other end of a connection made on this host, as the kernel
// says: the process and account of a local socket's peer, and the account
// owning the other end of a TCP connection (addresses alone cannot tell two
// local accounts' loopback connections apart).

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>

namespace telvoro {

// The peer of a connected local socket as the kernel took it down when the
// connection was made (for a listener's socket: the listening process).
struct SocketPeer {
    pid_t pid = 0;
    uid_t uid = 0;
};

// None when the kernel would not say.
std::optional<SocketPeer> local_socket_peer(int fd);

// The uid owning the socket whose local end is the peer of connected TCP
// socket `fd` (looked up by the connection's exact addresses and ports, one
// request). None when the peer is not a socket of this host, the kernel would
// not say, or it did not answer within `bound`.
std::optional<std::uint32_t> connected_peer_uid(int fd,
                                                std::chrono::milliseconds bound = std::chrono::milliseconds(5));

}  // namespace telvoro
