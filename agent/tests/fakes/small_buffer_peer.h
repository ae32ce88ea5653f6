#pragma once
// A loopback connection for tests of what a server socket sends to a peer that
// reads slowly: the peer is a raw socket with a small receive buffer and a
// 10 s receive limit, and the accepted side is the server's. Also the masked
// frames such a peer sends over a WebSocket.

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/files.h"

namespace telvoro::testing {

struct SmallBufferPair {
    UniqueFd peer;
    boost::asio::ip::tcp::socket accepted;
};

// Connects the peer (empty when it fails) and accepts it on `io`.
inline SmallBufferPair connect_small_buffer_peer(boost::asio::io_context& io, int buffer = 4096) {
    boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::address_v4::loopback(), 0});
    UniqueFd peer(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ::setsockopt(peer.get(), SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    const timeval limit{10, 0};
    ::setsockopt(peer.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(acceptor.local_endpoint().port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(peer.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) peer.reset();
    return {std::move(peer), acceptor.accept()};
}

// A masked client frame of at most 125 bytes; `fin` clear for one that a
// continuation follows.
inline std::string masked_client_frame(std::uint8_t opcode, std::string_view payload, bool fin = true) {
    std::string out{static_cast<char>((fin ? 0x80 : 0) | opcode), static_cast<char>(0x80 | payload.size())};
    const char mask[4] = {0x11, 0x22, 0x33, 0x44};
    out.append(mask, 4);
    for (std::size_t i = 0; i < payload.size(); ++i) out += static_cast<char>(payload[i] ^ mask[i % 4]);
    return out;
}

}  // namespace telvoro::testing
