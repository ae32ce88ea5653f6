/*
 * Runs the whoami responder on a real loopback port and checks its answers, its time limits and
 * its stop. The server works on its own thread and publishes its port through bound_port, so a
 * test waits for that before it connects. Most tests give it a clock that moves only when told:
 * they wait until the responder has armed a timed wait, then advance the clock, so the order of
 * events does not depend on the machine's speed. Real time serves as a backstop against hangs, and
 * one test runs on the real clock.
 */
#include "core/whoami.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <iterator>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/files.h"
#include "fakes/wait_until.h"

namespace telvoro {
namespace {

using namespace std::chrono_literals;
using telvoro::testing::wait_until;

// An upper limit in real time, not a pause: waits end as soon as their condition holds, and this
// long is spent only when something is stuck.
constexpr auto kBackstop = 30s;
// A complete request that gets a 200, for tests that are about timing and not about the head.
const std::string kWhoamiGet = "GET /agent/whoami HTTP/1.1\r\nHost: localhost\r\n\r\n";

// A FakeClock that also counts the timed waits armed on it: the count going up
// shows the responder back in a wait, e.g. after it read a piece of a head.
class CountingClock final : public Clock {
public:
    [[nodiscard]] std::int64_t now_unix() const override { return fake.now_unix(); }
    [[nodiscard]] MonoTime now() const override { return fake.now(); }
    [[nodiscard]] bool moves_only_when_told() const override { return true; }
    // Counts after the fake clock has taken the wake. A test that sees the new count can therefore
    // advance the clock at once and be sure that the wake is there to fire.
    std::uint64_t add_wake(MonoTime when, std::function<void()> wake) const override {
        const auto id = fake.add_wake(when, std::move(wake));
        armed_.fetch_add(1);
        return id;
    }
    // Leaves armed_ as it is. The count is of all waits ever armed; how many are still open is
    // asked with fake.wakes_pending().
    void remove_wake(std::uint64_t id) const override { fake.remove_wake(id); }

    [[nodiscard]] std::size_t armed() const { return armed_.load(); }
    // Waits for exactly this count, so a test must know every wait armed before. A responder that
    // arms one more than expected makes it fail.
    bool wait_armed(std::size_t count) const {
        return wait_until([&] { return armed() == count; }, kBackstop);
    }

    FakeClock fake;

private:
    // Mutable because add_wake is const in the Clock interface, and atomic because the responder's
    // thread raises it while the test reads it.
    mutable std::atomic<std::size_t> armed_{0};
};

// Port 0 lets the system choose a free port, so tests do not collide with each other or with an
// agent that is running. The time-outs keep their defaults.
WhoamiSettings test_settings(std::shared_ptr<const Clock> clock, std::uint16_t port = 0) {
    WhoamiSettings settings;
    settings.port = port;
    settings.clock = std::move(clock);
    return settings;
}

// The port stays 0 until the responder has bound it. After the backstop 0 is returned, which
// callers check for.
std::uint16_t wait_for_port(const WhoamiServer& server) {
    wait_until([&] { return server.bound_port->load() != 0; }, kBackstop);
    return server.bound_port->load();
}

// Returns an empty descriptor when the connection fails. A receive that times out later fails with
// EAGAIN, which read_to_close reports as "timed out".
UniqueFd connect_to(std::uint16_t port) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return UniqueFd();
    timeval tv{10, 0};  // a hung server fails the test instead of stalling it
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

void send_text(const UniqueFd& fd, std::string_view text) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error that the test can report;
    // without it SIGPIPE would end the whole test program.
    ASSERT_EQ(::send(fd.get(), text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
}

// Reads until the server closes (or resets, for bytes it left unread);
// "timed out" when it has done neither within the backstop.
std::string read_to_close(const UniqueFd& fd) {
    std::string answer;
    char buffer[1024];
    ssize_t n = 0;
    while ((n = ::recv(fd.get(), buffer, sizeof buffer, 0)) > 0) answer.append(buffer, static_cast<std::size_t>(n));
    // Only the receive time-out is singled out. On an orderly close or a reset, what has arrived
    // so far is the answer, and an empty string means closed without one.
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) ? "timed out" : answer;
}

// Nothing has come back yet, and the connection is still open.
bool nothing_yet(const UniqueFd& fd) {
    char byte = 0;
    // A close gives 0 and a waiting byte gives 1, so both make this false. EAGAIN is left for a
    // connection that is open and quiet.
    return ::recv(fd.get(), &byte, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN;
}

// An empty request sends nothing and acts as a silent client, so the call then returns when the
// server closes.
std::string exchange(std::uint16_t port, const std::string& request) {
    const UniqueFd fd = connect_to(port);
    if (!fd) return "connect failed";
    if (!request.empty()) ::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL);
    return read_to_close(fd);
}

std::string body_of(const std::string& answer) {
    const auto end = answer.find("\r\n\r\n");
    // Skips the four bytes of the blank line. An answer without one has no body.
    return end == std::string::npos ? std::string() : answer.substr(end + 4);
}

std::string status_of(const std::string& answer) {
    // Without a line end the whole text is returned, so "timed out" or "connect failed" shows up
    // in the failure message.
    return answer.substr(0, answer.find("\r\n"));
}

// A listening socket on a free loopback port, so the responder cannot bind it.
struct HeldPort {
    // Binds to port 0 and reads the chosen number back with getsockname. If a step fails, port
    // stays 0, which the tests check before they go on.
    HeldPort() : fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd.get(), 1) == 0 &&
            ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
            port = ntohs(addr.sin_port);
        }
    }
    // Resetting this closes the socket and gives the port free, while the number in port is still
    // known.
    UniqueFd fd;
    std::uint16_t port = 0;
};

// Stops the server (twice: the second does nothing) on a thread of its own
// and joins it; false when it has not stopped within the backstop, the stuck
// thread then let go so that the test fails instead of hanging.
bool stops(WhoamiServer& server) {
    // The server moves into shared ownership with the thread, as does the flag. If the thread has
    // to be detached, both live on for it after this function returns. The caller's object is
    // moved from and not to be used again.
    auto owned = std::make_shared<WhoamiServer>(std::move(server));
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread stopper([owned, done] {
        stop_whoami_server(*owned);
        stop_whoami_server(*owned);
        done->store(true);
    });
    if (!wait_until([&] { return done->load(); }, kBackstop)) {
        stopper.detach();
        return false;
    }
    stopper.join();
    // The stop has to clear the thread member, which is also what makes the second stop do
    // nothing.
    return !owned->thread.has_value();
}

// A responder on a free port whose waits keep a test clock.
class Whoami : public ::testing::Test {
protected:
    // Waits for the bound port before a test starts, since starting the server returns without
    // saying whether the bind is done.
    void SetUp() override {
        auto started = start_whoami_server("unattended", std::nullopt, test_settings(clock_));
        ASSERT_TRUE(started.has_value());
        server_ = std::move(*started);
        port_ = wait_for_port(server_);
        ASSERT_NE(port_, 0);
    }
    void TearDown() override { stop_whoami_server(server_); }

    std::string get(const std::string& head) { return exchange(port_, head); }

    std::shared_ptr<CountingClock> clock_ = std::make_shared<CountingClock>();
    // Taken from the default settings, which test_settings leaves alone, so the tests follow if
    // the default changes.
    const std::chrono::milliseconds io_timeout_ = WhoamiSettings{}.io_timeout;
    WhoamiServer server_;
    std::uint16_t port_ = 0;
};

TEST_F(Whoami, AnswersWithKindDeviceIdAndVersion) {
    // The port in Host is 1176 while the server listens on another one: the host name is checked,
    // not the port number after it.
    const std::string answer = get("GET /agent/whoami HTTP/1.1\r\nHost: 127.0.0.1:1176\r\n\r\n");
    const std::string body = R"({"deviceId":null,"kind":"unattended","version":"1.2.54"})";
    EXPECT_EQ(answer, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                          std::to_string(body.size()) +
                          "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" + body);

    // The id is changed while the server runs, and the next request must show it. The field goes
    // from null to a string without a restart.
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
        // Null stands for the 200 answers, whose body is checked in the test above.
        if (c.body != nullptr) {
            EXPECT_EQ(body_of(answer), c.body) << c.head;
        }
    }
}

TEST_F(Whoami, OversizedOrOverfullHeadsAreBadRequests) {
    // 5000 bytes and still no blank line.
    const std::string long_head = "GET /agent/whoami HTTP/1.1\r\nHost: localhost\r\nX-Fill: " + std::string(5000, 'a');
    // The clock does not move in this test, so the 400 comes from the size alone and not from a
    // time-out while waiting for the blank line.
    EXPECT_EQ(status_of(get(long_head)), "HTTP/1.1 400 Bad Request");

    std::string many = "GET /agent/whoami HTTP/1.1\r\nHost: localhost\r\n";
    // With Host this makes 33 header lines in about 325 bytes. The head is complete and short, so
    // it is refused for the number of its lines.
    for (int i = 0; i < 32; ++i) many += "X-" + std::to_string(i) + ": v\r\n";
    EXPECT_EQ(status_of(get(many + "\r\n")), "HTTP/1.1 400 Bad Request");
}

TEST_F(Whoami, AHeadInPiecesIsReadWhole) {
    const UniqueFd fd = connect_to(port_);
    ASSERT_TRUE(fd);
    ASSERT_TRUE(clock_->wait_armed(1));  // waiting for the head
    // The cuts fall inside the path, inside a header's name and between the CR and LF that lead to
    // the blank line, where a reader that looks at each piece by itself would miss the end.
    const char* pieces[] = {"GET /agent/who", "ami HTTP/1.1\r\nHo", "st: localhost\r", "\n\r\n"};
    for (std::size_t i = 0; i < std::size(pieces); ++i) {
        send_text(fd, pieces[i]);
        // Each piece read on its own, the responder waiting again for the rest.
        if (i + 1 < std::size(pieces)) {
            // One wait was armed before the first piece and each piece adds one, so after piece 0
            // the count is 2. The last piece completes the head and no further wait follows, so it
            // is not checked.
            ASSERT_TRUE(clock_->wait_armed(i + 2)) << pieces[i];
        }
    }
    EXPECT_EQ(status_of(read_to_close(fd)), "HTTP/1.1 200 OK");
}

TEST_F(Whoami, ASilentClientIsClosedWithoutAnAnswerWhenTheClockPassesTheTimeout) {
    const UniqueFd silent = connect_to(port_);
    ASSERT_TRUE(silent);
    ASSERT_TRUE(clock_->wait_armed(1));
    // The wake has to stand at the full time-out from now before the clock is moved. Otherwise the
    // two steps below would not meet the deadline exactly.
    EXPECT_EQ(clock_->fake.next_wake(), clock_->now() + io_timeout_);

    clock_->fake.advance(io_timeout_ - 1ms);
    EXPECT_EQ(clock_->fake.wakes_pending(), 1u);  // still waiting
    EXPECT_TRUE(nothing_yet(silent));

    // Completes the time-out to the millisecond. The client must see a plain close with no error
    // answer.
    clock_->fake.advance(1ms);
    EXPECT_EQ(read_to_close(silent), "");
    // The responder carries on with the next client.
    EXPECT_EQ(status_of(get(kWhoamiGet)), "HTTP/1.1 200 OK");
}

TEST_F(Whoami, ATricklingClientIsDroppedAtTheHeadsOneDeadlineAndTheNextIsAnsweredAfter) {
    const UniqueFd slow = connect_to(port_);
    ASSERT_TRUE(slow);
    ASSERT_TRUE(clock_->wait_armed(1));
    // Kept from the first wait, so that each later wait can be compared with it.
    const auto deadline = clock_->fake.next_wake();
    ASSERT_EQ(deadline, clock_->now() + io_timeout_);

    // Queued behind the slow client: the responder serves one at a time.
    const UniqueFd queued = connect_to(port_);
    ASSERT_TRUE(queued);
    send_text(queued, kWhoamiGet);

    // A byte every tenth of the time-out: each read is quick, the head never ends.
    constexpr int kSteps = 10;
    const std::string trickle = "GET /agent/whoami HTTP/1.1\r\nX-Slow: ";
    for (int step = 1; step < kSteps; ++step) {
        clock_->fake.advance(io_timeout_ / kSteps);
        send_text(slow, trickle.substr(static_cast<std::size_t>(step - 1), 1));
        // The first wait plus one for each byte read, so step 1 expects 2. Waiting here makes sure
        // that the byte was read before the clock moves again.
        ASSERT_TRUE(clock_->wait_armed(static_cast<std::size_t>(step) + 1)) << step;
        EXPECT_EQ(clock_->fake.next_wake(), deadline) << step;  // the bytes did not move it
    }
    EXPECT_TRUE(nothing_yet(slow));
    EXPECT_TRUE(nothing_yet(queued));

    // Bytes still coming as the deadline passes.
    send_text(slow, "a");
    // The last tenth reaches the deadline. Whether the byte just sent is read before or after that
    // makes no difference: the head is unfinished and the client is dropped.
    clock_->fake.advance(io_timeout_ / kSteps);
    EXPECT_EQ(read_to_close(slow), "");
    // The queued client's request has waited for nine tenths and more of the slow one's time. It
    // is still answered in full, so its own time limit does not start while it is in the queue.
    EXPECT_EQ(status_of(read_to_close(queued)), "HTTP/1.1 200 OK");
}

// Each wait ends on a stop without the clock moving, and withdraws its wake.
TEST(WhoamiLifecycle, AStopEndsEveryWaitWithoutTheClock) {
    enum class Wait { ForAConnection, ForAHead, ToBindAgain };
    // A wait for a connection arms no wake, the head has its time-out and a taken port has its
    // retry pause. A stop has to end all three by another way than the clock.
    for (const Wait wait : {Wait::ForAConnection, Wait::ForAHead, Wait::ToBindAgain}) {
        SCOPED_TRACE(static_cast<int>(wait));
        const auto clock = std::make_shared<CountingClock>();
        const MonoTime start = clock->now();
        HeldPort held;
        ASSERT_NE(held.port, 0);
        auto server = start_whoami_server("host", std::nullopt,
                                          test_settings(clock, wait == Wait::ToBindAgain ? held.port : 0));
        ASSERT_TRUE(server.has_value());
        // Declared outside the branch so that the connection stays open until the stop is over. A
        // client that closed early could end the wait for the head by itself.
        UniqueFd client;
        if (wait == Wait::ToBindAgain) {
            ASSERT_TRUE(clock->wait_armed(1));
        } else {
            const std::uint16_t port = wait_for_port(*server);
            ASSERT_NE(port, 0);
            if (wait == Wait::ForAHead) {
                client = connect_to(port);
                ASSERT_TRUE(client);
                ASSERT_TRUE(clock->wait_armed(1));
                send_text(client, "GET /agent");
                // The second wait shows that the unfinished head was read, so the stop arrives in
                // the middle of a request.
                ASSERT_TRUE(clock->wait_armed(2));
            }
        }
        EXPECT_TRUE(stops(*server));
        // Looked at after the thread has ended, so no new wake can come. One left behind could
        // call into a server that is gone.
        EXPECT_EQ(clock->fake.wakes_pending(), 0u);
        EXPECT_EQ(clock->now(), start);
    }
}

TEST(WhoamiLifecycle, RetriesATakenPortEachTimeTheClockPassesTheRetryPause) {
    HeldPort held;
    ASSERT_NE(held.port, 0);
    const auto clock = std::make_shared<CountingClock>();
    // The default pause, which test_settings does not change.
    const auto retry = WhoamiSettings{}.bind_retry;
    const MonoTime start = clock->now();
    auto server = start_whoami_server("host", "dev-1", test_settings(clock, held.port));
    ASSERT_TRUE(server.has_value());
    ASSERT_TRUE(clock->wait_armed(1));
    EXPECT_EQ(clock->fake.next_wake(), start + retry);

    // One millisecond short of the pause: the wait must still be open and no second try made.
    clock->fake.advance(retry - 1ms);
    EXPECT_EQ(clock->fake.wakes_pending(), 1u);
    clock->fake.advance(1ms);
    // Tried again, still taken: waits another pause.
    ASSERT_TRUE(clock->wait_armed(2));
    // The second pause counts from the second try, which came exactly at start + retry, so the
    // next wake is at start + 2 * retry.
    EXPECT_EQ(clock->fake.next_wake(), start + 2 * retry);
    EXPECT_EQ(server->bound_port->load(), 0);

    held.fd.reset();
    EXPECT_EQ(server->bound_port->load(), 0);  // not before the clock says so
    // Brings the clock to the third try, the first one to find the port free. The server must come
    // up on the very port it was given.
    clock->fake.advance(retry);
    EXPECT_EQ(wait_for_port(*server), held.port);
    EXPECT_EQ(body_of(exchange(held.port, kWhoamiGet)), R"({"deviceId":"dev-1","kind":"host","version":"1.2.54"})");
    EXPECT_TRUE(stops(*server));
}

// The real clock is the default: its time-out closes a silent client, and a
// stop ends an hour's wait to bind again.
TEST(WhoamiLifecycle, KeepsTheRealClockWhenGivenNone) {
    WhoamiSettings settings;
    // No clock is set in these settings, which is the point of the test. The time-out is short
    // because it now passes in real time.
    settings.port = 0;
    settings.io_timeout = 100ms;
    auto server = start_whoami_server("unattended", std::nullopt, settings);
    ASSERT_TRUE(server.has_value());
    const std::uint16_t port = wait_for_port(*server);
    ASSERT_NE(port, 0);
    // Taken before the connection is made, so the measured time covers the whole wait and cannot
    // come out shorter than the time-out.
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(exchange(port, ""), "");
    EXPECT_GE(std::chrono::steady_clock::now() - before, settings.io_timeout);
    EXPECT_EQ(status_of(exchange(port, kWhoamiGet)), "HTTP/1.1 200 OK");
    EXPECT_TRUE(stops(*server));

    HeldPort held;
    ASSERT_NE(held.port, 0);
    settings.port = held.port;
    // Far longer than the 30 s that stops() allows, so a stop that sat out the pause would fail
    // the test.
    settings.bind_retry = std::chrono::hours(1);
    auto waiting = start_whoami_server("unattended", std::nullopt, settings);
    ASSERT_TRUE(waiting.has_value());
    EXPECT_TRUE(stops(*waiting));
}

}  // namespace
}  // namespace telvoro
