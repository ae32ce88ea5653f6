#include "platform/socket_owner.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include <gtest/gtest.h>

namespace telvoro {
namespace {

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// A listener on `listen_at` (port 0), a client of `family` connected to
// `connect_to` on its port, and the accepted end.
struct Connection {
    Fd listener, client, accepted;
};

// A socket takes its owner from the thread's filesystem uid when made.
int socket_as(int family, uid_t uid) {
    const uid_t was = ::setfsuid(uid);
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::setfsuid(was);
    return fd;
}

// `text` and `port` (network order) as an address of `family`, and its length.
socklen_t endpoint(sockaddr_storage& address, int family, const char* text, in_port_t port) {
    address = {};
    if (family == AF_INET) {
        auto& v4 = reinterpret_cast<sockaddr_in&>(address);
        v4.sin_family = AF_INET;
        v4.sin_port = port;
        ::inet_pton(AF_INET, text, &v4.sin_addr);
        return sizeof v4;
    }
    auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
    v6.sin6_family = AF_INET6;
    v6.sin6_port = port;
    ::inet_pton(AF_INET6, text, &v6.sin6_addr);
    return sizeof v6;
}

bool connect_pair(Connection& c, int listen_family, const char* listen_at, int family, const char* connect_to,
                  uid_t client_uid = ::geteuid()) {
    sockaddr_storage address{};
    socklen_t length = endpoint(address, listen_family, listen_at, 0);
    c.listener.fd = ::socket(listen_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_family == AF_INET6) {
        const int off = 0;
        ::setsockopt(c.listener.fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    }
    if (::bind(c.listener.fd, reinterpret_cast<sockaddr*>(&address), length) != 0) return false;
    if (::listen(c.listener.fd, 4) != 0) return false;
    if (::getsockname(c.listener.fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return false;
    const in_port_t port = reinterpret_cast<sockaddr_in&>(address).sin_port;  // same place in both families

    length = endpoint(address, family, connect_to, port);
    c.client.fd = socket_as(family, client_uid);
    if (::connect(c.client.fd, reinterpret_cast<sockaddr*>(&address), length) != 0) return false;
    c.accepted.fd = ::accept4(c.listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
    return c.accepted.fd >= 0;
}

TEST(SocketOwner, ALoopbackConnectionsOtherEndIsOurOwn) {
    struct Case {
        int listen_family;
        const char* listen_at;
        int family;
        const char* connect_to;
    };
    const Case cases[] = {
        {AF_INET, "127.0.0.1", AF_INET, "127.0.0.1"},
        {AF_INET, "0.0.0.0", AF_INET, "127.5.6.7"},
        {AF_INET6, "::1", AF_INET6, "::1"},
        {AF_INET6, "::", AF_INET, "127.0.0.1"},  // the listener sees an IPv4-mapped peer
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.listen_at) + " <- " + c.connect_to);
        Connection connection;
        if (!connect_pair(connection, c.listen_family, c.listen_at, c.family, c.connect_to)) {
            GTEST_SKIP() << "no " << c.connect_to << " here: " << std::strerror(errno);
        }
        EXPECT_EQ(connected_peer_uid(connection.accepted.fd), ::geteuid());
        // Either end: the client's peer is the accepted socket, ours too.
        EXPECT_EQ(connected_peer_uid(connection.client.fd), ::geteuid());
    }
}

TEST(SocketOwner, AnotherLocalAccountsConnectionIsThatAccounts) {
    if (::geteuid() != 0) GTEST_SKIP() << "making a socket as another account needs root";
    Connection connection;
    ASSERT_TRUE(connect_pair(connection, AF_INET, "127.0.0.1", AF_INET, "127.0.0.1", 65534));
    EXPECT_EQ(connected_peer_uid(connection.accepted.fd), 65534u);
    EXPECT_EQ(connected_peer_uid(connection.client.fd), 0u);
}

TEST(SocketOwner, NoConnectionNoOwner) {
    Fd unconnected{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    EXPECT_EQ(connected_peer_uid(unconnected.fd), std::nullopt);
    EXPECT_EQ(connected_peer_uid(-1), std::nullopt);
}

}  // namespace
}  // namespace telvoro
