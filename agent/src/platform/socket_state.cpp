/*
 * Asks the kernel about a TCP socket with a single call per question. A failed call or a negative
 * count gives nullopt, so that zero keeps meaning that nothing waits.
 */
#include "platform/socket_state.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

namespace telvoro {

std::optional<TcpStanding> tcp_standing(int fd) {
    tcp_info info{};
    socklen_t length = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return std::nullopt;
    if (info.tcpi_state == TCP_ESTABLISHED) return TcpStanding::Established;
    if (info.tcpi_state == TCP_CLOSE_WAIT) return TcpStanding::PeerEnded;
    // Takes in every other state, among them FIN_WAIT2, where the peer may still send, and
    // SYN_SENT, where the connection is not made yet.
    return TcpStanding::Ended;
}

std::optional<std::size_t> unread_bytes(int fd) {
    int waiting = 0;
    if (::ioctl(fd, FIONREAD, &waiting) != 0 || waiting < 0) return std::nullopt;
    return static_cast<std::size_t>(waiting);
}

std::optional<std::size_t> unsent_bytes(int fd) {
    int waiting = 0;
    if (::ioctl(fd, TIOCOUTQ, &waiting) != 0 || waiting < 0) return std::nullopt;
    return static_cast<std::size_t>(waiting);
}

}  // namespace telvoro
