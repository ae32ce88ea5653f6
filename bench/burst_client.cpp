// A burst of HTTP/1.1 requests, one per connection, at most `parallel`
// connections open at once, from one thread on epoll: small enough that the
// client is never what a benchmark measures. Each answer is read to the end;
// an answer that does not start with "HTTP/1.1 200 " counts as failed.
//
//   burst_client <ip> <port> <count> <parallel> <target> [header line]...
//
// Prints "<seconds> <failed>" for the whole burst.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// A slot for one connection at a time, used again for the next. An fd of -1 means none is open.
struct Conn {
    int fd = -1;
    std::size_t sent = 0;
    std::string head;  // the first bytes of the answer
};

// Takes a numeric IPv4 address only; a host name ends the program with 2.
sockaddr_in target_address(const char* ip, int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (inet_pton(AF_INET, ip, &address.sin_addr) != 1) {
        std::fprintf(stderr, "bad address %s\n", ip);
        std::exit(2);
    }
    return address;
}

}  // namespace

// Fills the slots, then lets epoll drive them until `count` connections have finished. Failed
// answers do not change the exit status, so a caller must read the second printed number; 1 means
// that a connect failed at once or the burst stalled.
int main(int argc, char** argv) {
    if (argc < 6) {
        std::fprintf(stderr, "usage: %s ip port count parallel target [header]...\n", argv[0]);
        return 2;
    }
    const sockaddr_in address = target_address(argv[1], std::atoi(argv[2]));
    const int count = std::atoi(argv[3]);
    const int parallel = std::atoi(argv[4]);
    std::string request = std::string("GET ") + argv[5] + " HTTP/1.1\r\nHost: " + argv[1] + "\r\n";
    for (int i = 6; i < argc; ++i) request += std::string(argv[i]) + "\r\n";
    // The server closes after its answer, so the end of the connection marks the end of the answer
    // and no length has to be parsed.
    request += "Connection: close\r\n\r\n";

    const int poller = epoll_create1(EPOLL_CLOEXEC);
    // Never resized later: epoll keeps pointers to the elements.
    std::vector<Conn> conns(static_cast<std::size_t>(parallel));
    int started = 0;
    int finished = 0;
    int failed = 0;

    auto open_one = [&](Conn& conn) {
        conn = Conn{};
        conn.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        const int one = 1;
        setsockopt(conn.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        // A non-blocking connect normally returns EINPROGRESS; EPOLLOUT reports later that the
        // socket can be written.
        if (connect(conn.fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 &&
            errno != EINPROGRESS) {
            std::perror("connect");
            std::exit(1);
        }
        epoll_event event{};
        event.events = EPOLLOUT | EPOLLIN;
        event.data.ptr = &conn;
        epoll_ctl(poller, EPOLL_CTL_ADD, conn.fd, &event);
        ++started;
    };
    // Counts the result, closes, and starts the next connection in the same slot. After the call
    // `conn` may already be a new connection, so callers must leave it alone for the rest of that
    // event.
    auto finish = [&](Conn& conn, bool ok) {
        if (!ok || conn.head.compare(0, 13, "HTTP/1.1 200 ") != 0) {
            // Has to come before epoll_ctl and close, which could overwrite the errno being
            // printed.
            if (failed++ == 0) std::fprintf(stderr, "first failure: %s\n", ok ? conn.head.substr(0, 40).c_str() : std::strerror(errno));
        }
        epoll_ctl(poller, EPOLL_CTL_DEL, conn.fd, nullptr);
        close(conn.fd);
        conn.fd = -1;
        ++finished;
        if (started < count) open_one(conn);
    };

    const auto begin = std::chrono::steady_clock::now();
    for (auto& conn : conns) {
        // With a count below `parallel`, the slots left over stay unused.
        if (started < count) open_one(conn);
    }
    std::vector<epoll_event> events(static_cast<std::size_t>(parallel));
    char buffer[65536];
    while (finished < count) {
        const int ready = epoll_wait(poller, events.data(), parallel, 10000);
        if (ready <= 0) {
            std::fprintf(stderr, "no progress for 10 s (%d of %d done)\n", finished, count);
            return 1;
        }
        for (int i = 0; i < ready; ++i) {
            Conn& conn = *static_cast<Conn*>(events[static_cast<std::size_t>(i)].data.ptr);
            if (conn.fd < 0) continue;
            if (conn.sent < request.size() && (events[static_cast<std::size_t>(i)].events & EPOLLOUT)) {
                // May take only part of the request; `sent` remembers where to go on. MSG_NOSIGNAL
                // turns a closed peer into an error instead of a signal that would end the
                // program.
                const ssize_t wrote = send(conn.fd, request.data() + conn.sent, request.size() - conn.sent, MSG_NOSIGNAL);
                if (wrote < 0 && errno != EAGAIN) {
                    finish(conn, false);
                    continue;
                }
                if (wrote > 0) conn.sent += static_cast<std::size_t>(wrote);
                if (conn.sent == request.size()) {
                    // Once the request is out, EPOLLOUT must go: the socket stays writable, and
                    // epoll_wait would return at once each time.
                    epoll_event event{};
                    event.events = EPOLLIN;
                    event.data.ptr = &conn;
                    epoll_ctl(poller, EPOLL_CTL_MOD, conn.fd, &event);
                }
            }
            if (!(events[static_cast<std::size_t>(i)].events & (EPOLLIN | EPOLLHUP | EPOLLERR))) continue;
            for (;;) {
                const ssize_t got = recv(conn.fd, buffer, sizeof(buffer), 0);
                if (got > 0) {
                    // Pieces are added while fewer than 64 bytes are held, so `head` ends at 127
                    // at most (63 + 64), and a status line split over two reads is still whole.
                    // The rest is read and dropped.
                    if (conn.head.size() < 64) conn.head.append(buffer, static_cast<std::size_t>(std::min<ssize_t>(got, 64)));
                    continue;
                }
                // 0 is the server's close, the regular end. EAGAIN only means nothing more for
                // now, and the slot waits for its next event.
                if (got == 0) finish(conn, true);
                else if (errno != EAGAIN) finish(conn, false);
                break;
            }
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    std::printf("%.6f %d\n", seconds, failed);
    return 0;
}
