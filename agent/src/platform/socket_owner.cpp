/*
 * Finds out who holds the other end of a connection made on this host. For a local socket one
 * getsockopt call answers. For TCP the code reads both ends of the connection, swaps them to
 * describe the peer's own socket, and asks the kernel's socket diagnostics over netlink for that
 * socket's uid. A failure at any step gives nullopt, so callers must treat that as unknown.
 */
#include "platform/socket_owner.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstring>

#include "base/files.h"

namespace telvoro {

namespace {

// An IPv4-mapped IPv6 end is an IPv4 socket's, and is looked up as one.
void unmap(sockaddr_storage& address) {
    if (address.ss_family != AF_INET6) return;
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    if (!IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) return;
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = v6.sin6_port;
    std::memcpy(&v4.sin_addr, &v6.sin6_addr.s6_addr[12], 4);
    // Cleared only after the port and address were copied out, because v6 refers to this same
    // storage.
    address = {};
    std::memcpy(&address, &v4, sizeof v4);
}

// Port (network order) and address words of one end.
void put_end(const sockaddr_storage& address, __be16& port, __be32 (&words)[4]) {
    if (address.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
        port = v4.sin_port;
        // IPv4 fills only the first word; the other three keep the zeros the request was created
        // with.
        std::memcpy(&words[0], &v4.sin_addr, 4);
    } else {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
        port = v6.sin6_port;
        std::memcpy(words, &v6.sin6_addr, 16);
    }
}

}  // namespace

std::optional<SocketPeer> local_socket_peer(int fd) {
    ucred peer{};
    socklen_t size = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) return std::nullopt;
    return SocketPeer{.pid = peer.pid, .uid = peer.uid};
}

std::optional<std::uint32_t> connected_peer_uid(int fd, std::chrono::milliseconds bound) {
    sockaddr_storage ours{};
    sockaddr_storage theirs{};
    socklen_t length = sizeof ours;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ours), &length) != 0) return std::nullopt;
    // getsockname stored the real length here, so the full capacity is set again.
    length = sizeof theirs;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&theirs), &length) != 0) return std::nullopt;
    unmap(ours);
    unmap(theirs);
    if (ours.ss_family != theirs.ss_family || (ours.ss_family != AF_INET && ours.ss_family != AF_INET6)) {
        return std::nullopt;
    }

    const UniqueFd diag(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_SOCK_DIAG));
    if (!diag) return std::nullopt;

    // The peer's socket: its source is our peer's end, its destination ours.
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } ask{};
    constexpr std::uint32_t kSequence = 1;
    ask.header.nlmsg_len = sizeof ask;
    ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    ask.header.nlmsg_flags = NLM_F_REQUEST;
    ask.header.nlmsg_seq = kSequence;
    ask.request.sdiag_family = static_cast<std::uint8_t>(ours.ss_family);
    ask.request.sdiag_protocol = IPPROTO_TCP;
    // One bit per TCP state, all set: the peer may already be closing. Time-wait is sorted out
    // from the answer.
    ask.request.idiag_states = ~0U;
    put_end(theirs, ask.request.id.idiag_sport, ask.request.id.idiag_src);
    put_end(ours, ask.request.id.idiag_dport, ask.request.id.idiag_dst);
    // No cookie is known for the peer's socket, so the kernel is told to match by addresses and
    // ports alone.
    ask.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    ask.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(diag.get(), &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
        static_cast<ssize_t>(sizeof ask)) {
        return std::nullopt;
    }
    pollfd ready{diag.get(), POLLIN, 0};
    // The netlink socket is non-blocking, so this poll is the only wait. A timeout and an
    // interrupted poll both count as no answer.
    if (::poll(&ready, 1, static_cast<int>(bound.count())) != 1 || (ready.revents & POLLIN) == 0) return std::nullopt;

    alignas(nlmsghdr) std::array<char, 8192> answer{};
    const ssize_t got = ::recv(diag.get(), answer.data(), answer.size(), 0);
    if (got <= 0) return std::nullopt;
    int left = static_cast<int>(got);
    for (auto* message = reinterpret_cast<nlmsghdr*>(answer.data()); NLMSG_OK(message, left);
         message = NLMSG_NEXT(message, left)) {
        if (message->nlmsg_seq != kSequence) continue;
        if (message->nlmsg_type != SOCK_DIAG_BY_FAMILY) return std::nullopt;  // an error, or done
        // The message must hold the whole inet_diag_msg before its fields are read.
        if (message->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return std::nullopt;
        const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(message));
        // Only the socket asked for; one in time-wait no longer says its owner.
        if (found->id.idiag_sport != ask.request.id.idiag_sport ||
            found->id.idiag_dport != ask.request.id.idiag_dport || found->idiag_state == TCP_TIME_WAIT) {
            return std::nullopt;
        }
        return found->idiag_uid;
    }
    return std::nullopt;
}

}  // namespace telvoro
