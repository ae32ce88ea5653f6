#include "core/whoami.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace telvoro {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

WhoamiSettings test_settings(std::uint16_t port = 0) {
    WhoamiSettings settings;
    settings.port = port;
    settings.bind_retry = 200ms;
    settings.poll = 10ms;
    return settings;
}

std::uint16_t wait_for_port(const WhoamiServer& server) {
    const auto deadline = Steady::now() + 5s;
    while (server.bound_port->load() == 0 && Steady::now() < deadline) std::this_thread::sleep_for(5ms);
    return server.bound_port->load();
}

int connect_to(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    timeval tv{5, 0};  // a hung server fails the test instead of stalling it
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

// Sends `request` and reads until the server closes.
std::string exchange(std::uint16_t port, const std::string& request) {
    const int fd = connect_to(port);
    if (fd < 0) return "connect failed";
    if (!request.empty()) ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string answer;
    char buffer[1024];
    ssize_t n = 0;
    while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) answer.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    return answer;
}

std::string body_of(const std::string& answer) {
    const auto end = answer.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : answer.substr(end + 4);
}

std::string status_of(const std::string& answer) {
    return answer.substr(0, answer.find("\r\n"));
}

class Whoami : public ::testing::Test {
protected:
    void SetUp() override {
        auto started = start_whoami_server("unattended", std::nullopt, test_settings());
        ASSERT_TRUE(started.has_value());
        server_ = std::move(*started);
        port_ = wait_for_port(server_);
        ASSERT_NE(port_, 0);
    }
    void TearDown() override { stop_whoami_server(server_); }

    std::string get(const std::string& head) { return exchange(port_, head); }

    WhoamiServer server_;
    std::uint16_t port_ = 0;
};

TEST_F(Whoami, AnswersWithKindDeviceIdAndVersion) {
    const std::string answer = get("GET /agent/whoami HTTP/1.1\r\nHost: 127.0.0.1:1176\r\n\r\n");
    const std::string body = R"({"deviceId":null,"kind":"unattended","version":"1.2.54"})";
    EXPECT_EQ(answer, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                          std::to_string(body.size()) +
                          "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" + body);

    set_whoami_device_id(*server_.device_id, "5b0c1a3e-0000-4000-8000-000000000001");
    EXPECT_EQ(whoami_device_id(*server_.device_id), "5b0c1a3e-0000-4000-8000-000000000001");
    EXPECT_EQ(body_of(get("GET /agent/whoami HTTP/1.1\r\nHost: localhost\r\n\r\n")),
              R"({"deviceId":"5b0c1a3e-0000-4000-8000-000000000001","kind":"unattended","version":"1.2.54"})");
}

TEST_F(Whoami, HostAndPathDecideTheAnswer) {
    struct Case {
        const char* head;
        const char* status;
        const char* body;
    };
    const Case cases[] = {
        {"GET /agent/whoami HTTP/1.1\r\nHost: localhost:1176\r\n\r\n", "HTTP/1.1 200 OK", nullptr},
        {"GET /agent/whoami HTTP/1.1\r\nhost: LOCALHOST\r\n\r\n", "HTTP/1.1 200 OK", nullptr},
        {"GET /agent/whoami HTTP/1.1\r\nHost: [::1]:1176\r\n\r\n", "HTTP/1.1 200 OK", nullptr},
        {"GET /agent/whoami HTTP/1.1\r\nHost:  127.0.0.1 \r\n\r\n", "HTTP/1.1 200 OK", nullptr},
        {"GET /agent/whoami?x=1 HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n", "HTTP/1.1 200 OK", nullptr},
        {"GET /agent/whoami HTTP/1.1\r\nHost: ::1\r\n\r\n", "HTTP/1.1 403 Forbidden", R"({"error":"host"})"},
        {"GET /agent/whoami HTTP/1.1\r\nHost: 192.168.1.5\r\n\r\n", "HTTP/1.1 403 Forbidden", R"({"error":"host"})"},
        {"GET /agent/whoami HTTP/1.1\r\nHost: [::1\r\n\r\n", "HTTP/1.1 403 Forbidden", R"({"error":"host"})"},
        {"GET /agent/whoami HTTP/1.1\r\nHost: localhost.evil.example\r\n\r\n", "HTTP/1.1 403 Forbidden",
         R"({"error":"host"})"},
        {"GET /agent/whoami HTTP/1.1\r\nHost: local\xffhost\r\n\r\n", "HTTP/1.1 403 Forbidden", R"({"error":"host"})"},
        {"GET /agent/whoami HTTP/1.1\r\nAccept: */*\r\n\r\n", "HTTP/1.1 403 Forbidden", R"({"error":"host"})"},
        {"POST /other HTTP/1.1\r\nHost: 10.0.0.1\r\n\r\n", "HTTP/1.1 403 Forbidden", R"({"error":"host"})"},
        {"POST /agent/whoami HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\n\r\n",
         "HTTP/1.1 405 Method Not Allowed", R"({"error":"method"})"},
        {"GET /other HTTP/1.1\r\nHost: localhost\r\n\r\n", "HTTP/1.1 404 Not Found", R"({"error":"not found"})"},
        {"GET /agent/whoami/ HTTP/1.1\r\nHost: localhost\r\n\r\n", "HTTP/1.1 404 Not Found",
         R"({"error":"not found"})"},
        {"GARBAGE\r\n\r\n", "HTTP/1.1 400 Bad Request", R"({"error":"bad request"})"},
        {"GET /agent/whoami HTTP/2.0\r\nHost: localhost\r\n\r\n", "HTTP/1.1 400 Bad Request",
         R"({"error":"bad request"})"},
        {"GET /agent/whoami HTTP/1.1\r\nBad Header: x\r\n\r\n", "HTTP/1.1 400 Bad Request",
         R"({"error":"bad request"})"},
    };
    for (const auto& c : cases) {
        const std::string answer = get(c.head);
        EXPECT_EQ(status_of(answer), c.status) << c.head;
        if (c.body != nullptr) {
            EXPECT_EQ(body_of(answer), c.body) << c.head;
        }
    }
}

TEST_F(Whoami, OversizedOrOverfullHeadsAreBadRequests) {
    // 5000 bytes and still no blank line.
    const std::string long_head = "GET /agent/whoami HTTP/1.1\r\nHost: localhost\r\nX-Fill: " + std::string(5000, 'a');
    EXPECT_EQ(status_of(get(long_head)), "HTTP/1.1 400 Bad Request");

    std::string many = "GET /agent/whoami HTTP/1.1\r\nHost: localhost\r\n";
    for (int i = 0; i < 32; ++i) many += "X-" + std::to_string(i) + ": v\r\n";
    EXPECT_EQ(status_of(get(many + "\r\n")), "HTTP/1.1 400 Bad Request");
}

TEST_F(Whoami, AHeadInPiecesIsReadWhole) {
    const int fd = connect_to(port_);
    ASSERT_GE(fd, 0);
    for (const char* piece : {"GET /agent/who", "ami HTTP/1.1\r\nHo", "st: localhost\r", "\n\r\n"}) {
        ::send(fd, piece, std::strlen(piece), MSG_NOSIGNAL);
        std::this_thread::sleep_for(20ms);
    }
    char buffer[512];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    ::close(fd);
    ASSERT_GT(n, 0);
    EXPECT_EQ(status_of(std::string(buffer, static_cast<std::size_t>(n))), "HTTP/1.1 200 OK");
}

TEST_F(Whoami, ASilentClientIsClosedAfterOneSecondWithoutAnAnswer) {
    const auto start = Steady::now();
    EXPECT_EQ(get(""), "");
    const auto waited = Steady::now() - start;
    EXPECT_GE(waited, 900ms);
    EXPECT_LT(waited, 3s);
    // The responder carries on with the next client.
    EXPECT_EQ(status_of(get("GET /agent/whoami HTTP/1.1\r\nHost: localhost\r\n\r\n")), "HTTP/1.1 200 OK");
}

TEST_F(Whoami, ATricklingClientIsDroppedWithinTheDeadlineAndOthersAreAnswered) {
    const int slow = connect_to(port_);
    ASSERT_GE(slow, 0);
    const auto start = Steady::now();
    // A byte every 300 ms: each read alone would be well within its second.
    std::jthread trickle([slow](std::stop_token stop) {
        const std::string head = "GET /agent/whoami HTTP/1.1\r\nHost: localhost\r\nX-Slow: aaaaaaaaaaaaaaaaaa";
        for (char c : head) {
            if (stop.stop_requested() || ::send(slow, &c, 1, MSG_NOSIGNAL) != 1) return;
            std::this_thread::sleep_for(300ms);
        }
    });
    std::this_thread::sleep_for(100ms);
    // Queued behind the slow client, answered once its second is up.
    EXPECT_EQ(status_of(get("GET /agent/whoami HTTP/1.1\r\nHost: localhost\r\n\r\n")), "HTTP/1.1 200 OK");
    EXPECT_LT(Steady::now() - start, 2500ms);

    char buffer[64];
    EXPECT_LE(::recv(slow, buffer, sizeof buffer, 0), 0);  // closed without an answer
    EXPECT_LT(Steady::now() - start, 3s);
    trickle.request_stop();
    trickle.join();
    ::close(slow);
}

TEST(WhoamiLifecycle, RetriesATakenPortAndStopsPromptly) {
    // Hold a port so the responder's first bind fails.
    const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(holder, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(holder, 1), 0);
    socklen_t len = sizeof addr;
    ::getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len);
    const std::uint16_t port = ntohs(addr.sin_port);

    auto server = start_whoami_server("host", "dev-1", test_settings(port));
    ASSERT_TRUE(server.has_value());
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(server->bound_port->load(), 0);

    ::close(holder);
    EXPECT_EQ(wait_for_port(*server), port);
    EXPECT_EQ(body_of(exchange(port, "GET /agent/whoami HTTP/1.1\r\nHost: localhost\r\n\r\n")),
              R"({"deviceId":"dev-1","kind":"host","version":"1.2.54"})");

    // A client dripping its head byte by byte does not hold the stop up for
    // longer than one read time-out.
    const int slow = connect_to(port);
    ::send(slow, "GET /agent", 10, MSG_NOSIGNAL);
    std::jthread drip([slow](std::stop_token token) {
        for (int i = 0; i < 40 && !token.stop_requested(); ++i) {
            if (::send(slow, "x", 1, MSG_NOSIGNAL) != 1) return;
            std::this_thread::sleep_for(150ms);
        }
    });
    std::this_thread::sleep_for(100ms);
    const auto start = Steady::now();
    stop_whoami_server(*server);
    EXPECT_LT(Steady::now() - start, 2500ms);
    EXPECT_FALSE(server->thread.has_value());
    stop_whoami_server(*server);  // a second stop does nothing
    drip.request_stop();
    drip.join();
    ::close(slow);
}

}  // namespace
// The thread sleeps until a connection or a stop comes: with hour-long
// pauses it still answers at once and stops at once, in the accept wait and
// in the wait before binding again.
TEST(WhoamiLifecycle, WakesForConnectionsAndStopsWithoutPolling) {
    WhoamiSettings settings = test_settings();
    settings.poll = std::chrono::hours(1);
    settings.bind_retry = std::chrono::hours(1);
    auto server = start_whoami_server("unattended", std::nullopt, settings);
    ASSERT_TRUE(server.has_value());
    const std::uint16_t port = wait_for_port(*server);
    ASSERT_NE(port, 0);
    std::this_thread::sleep_for(50ms);
    auto start = Steady::now();
    EXPECT_EQ(body_of(exchange(port, "GET /agent/whoami HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")),
              R"({"deviceId":null,"kind":"unattended","version":"1.2.54"})");
    EXPECT_LT(Steady::now() - start, 10s);  // not the hour
    start = Steady::now();
    stop_whoami_server(*server);
    EXPECT_LT(Steady::now() - start, 10s);  // not the hour

    // The port is taken now: the thread waits an hour before trying again.
    const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int on = 1;
    ::setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    ASSERT_EQ(::bind(holder, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(holder, 1), 0);
    settings.port = port;
    auto waiting = start_whoami_server("unattended", std::nullopt, settings);
    ASSERT_TRUE(waiting.has_value());
    std::this_thread::sleep_for(100ms);
    start = Steady::now();
    stop_whoami_server(*waiting);
    EXPECT_LT(Steady::now() - start, 10s);  // not the hour
    ::close(holder);
}

}  // namespace telvoro
