#pragma once
// Which local account owns the other end of a TCP connection made on this
// host, as the kernel's socket table says: addresses alone cannot tell two
// local accounts' loopback connections apart.

#include <chrono>
#include <cstdint>
#include <optional>

namespace telvoro {

// The uid owning the socket whose local end is the peer of connected TCP
// socket `fd` (looked up by the connection's exact addresses and ports, one
// request). None when the peer is not a socket of this host, the kernel would
// not say, or it did not answer within `bound`.
std::optional<std::uint32_t> connected_peer_uid(int fd,
                                                std::chrono::milliseconds bound = std::chrono::milliseconds(5));

}  // namespace telvoro
