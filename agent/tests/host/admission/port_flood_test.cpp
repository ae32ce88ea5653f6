// Port 1177 full of one party's connections: a newcomer that sends a whole
// head still gets in, and an answer whose reader stopped taking bytes ends.
// The router over real sockets, with the host's timers on a test clock.

#include <fcntl.h>
#include <poll.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "host/admission/gate_lookups.h"
#include "host/routes/router_fixture.h"
#include "host/wire/answer_progress.h"

namespace telvoro {
namespace {

// A raw client that may stay silent, and whose end the test can look at
// without waiting.
class Peer {
public:
    explicit Peer(std::uint16_t port, int receive_buffer = 0) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        sockaddr_in target{};
        target.sin_family = AF_INET;
        target.sin_port = htons(port);
        ::inet_pton(AF_INET, "127.0.0.1", &target.sin_addr);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0;
    }
    ~Peer() { ::close(fd_); }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    bool send(std::string_view bytes) {
        return connected_ && ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    // Nothing has arrived and the host has not closed.
    bool quiet_now() {
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, 0) == 0;
    }
    // Everything until the host ends the connection; none past 10 s.
    std::optional<std::string> read_to_end() {
        return read_until_closed(fd_);
    }

private:
    int fd_ = -1;
    bool connected_ = false;
};

class PortFlood : public Router {
protected:
    void SetUp() override {
        Router::SetUp();
        start(unattended_setup(), "127.0.0.1", [this](HostContext& context) {
            context.clock = clock_;
            adjust(context);
        });
    }
    virtual void adjust(HostContext&) {}

    std::vector<std::unique_ptr<Peer>> open_peers(std::size_t count, std::string_view first_bytes = {}) {
        std::vector<std::unique_ptr<Peer>> peers;
        for (std::size_t i = 0; i < count; ++i) {
            peers.push_back(std::make_unique<Peer>(port_));
            if (!first_bytes.empty()) peers.back()->send(first_bytes);
        }
        return peers;
    }
    PeerLimits& limits() { return context_->peer_limits; }
    // The owner's session list on a connection of its own, closed once answered.
    int ask_once() {
        Peer asking(port_);
        if (!asking.send(request_text({"GET", "/agent/devices/local/sessions", "tvdt_owner"}, port_))) return -1;
        const auto answer = asking.read_to_end();
        return answer ? parse_reply(*answer).status : -2;
    }
};

TEST_F(PortFlood, TheOldestSilentConnectionGivesWayToAnyNewcomerAtOnce) {
    auto silent = open_peers(64 + 16);
    ASSERT_TRUE(testing::wait_until([&] { return limits().probation_count() == 16; }));
    EXPECT_EQ(limits().open_total(), 64u);

    // No time passes on the host's clock: the newcomer takes the place of the
    // oldest, which closes unanswered.
    auto waiting = std::make_unique<Peer>(port_);
    ASSERT_TRUE(waiting->send(request_text({"GET", "/agent/devices/local/sessions", "tvdt_owner"}, port_)));
    EXPECT_EQ(parse_reply(waiting->read_to_end().value_or("")).status, 200);
    EXPECT_EQ(silent.front()->read_to_end(), "");
    // So does a newcomer that has sent nothing yet (the answered one keeps
    // its place until its peer closes).
    Peer silent_newcomer(port_);
    EXPECT_EQ(silent[1]->read_to_end(), "");
    for (std::size_t i = 2; i < silent.size(); ++i) EXPECT_TRUE(silent[i]->quiet_now()) << i;
    EXPECT_TRUE(silent_newcomer.quiet_now());
    // The answered one's slot goes to the oldest still waiting.
    waiting.reset();
    EXPECT_TRUE(testing::wait_until([&] { return limits().probation_count() == 15; }));
    EXPECT_EQ(limits().open_total(), 64u);
}

// The gate's answers for "tvdt_slow..." come only once the test lets them.
class PortFloodSlowGate : public PortFlood {
protected:
    void adjust(HostContext& context) override {
        context.gate = std::make_shared<DeviceGate>(GateSetup{
            .owner_id = kOwner, .checker = [this, plain = gate_.checker()](std::string_view credential) -> Result<GateAnswer> {
                if (!credential.starts_with("tvdt_slow")) return plain(credential);
                std::unique_lock lock(mutex_);
                ++waiting_;
                changed_.notify_all();
                changed_.wait(lock, [this] { return open_; });
                return answer(true, kOwner, AgenticAccess::Full);
            }});
        context.gate_lookups = std::make_shared<GateLookups>(context.gate);
    }
    void TearDown() override {
        let_answers_go();
        PortFlood::TearDown();
    }
    void let_answers_go() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    int waiting() {
        std::lock_guard lock(mutex_);
        return waiting_;
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
    int waiting_ = 0;
};

TEST_F(PortFloodSlowGate, AConnectionWaitingForItsGateAnswerNeverGivesWay) {
    const auto posting = [](std::string_view credential) {
        return fmt::format("POST /agent/x HTTP/1.1\r\nx-telvoro-account: {}\r\nContent-Length: 10\r\n\r\nab",
                           credential);
    };
    // Two credentials, since callers of one share its look-up.
    auto slow = open_peers(1, request_text({"GET", "/agent/devices/local/sessions", "tvdt_slow1"}, port_));
    auto second = open_peers(1, request_text({"GET", "/agent/devices/local/sessions", "tvdt_slow2"}, port_));
    slow.push_back(std::move(second.front()));
    ASSERT_TRUE(testing::wait_until([&] { return waiting() == 2; }));
    // The others' answers are known, so only the two wait for the gate.
    for (const char* credential : {"tvdt_owner", "tvdt_reader", "tvdt_member"}) {
        Peer asking(port_);
        ASSERT_TRUE(asking.send(request_text({"GET", "/agent/devices/local/sessions", credential}, port_)));
        ASSERT_EQ(parse_reply(asking.read_to_end().value_or("")).status, 200) << credential;
    }
    auto owners = open_peers(46, posting("tvdt_owner"));
    auto readers = open_peers(16, posting("tvdt_reader"));
    auto members = open_peers(16, posting("tvdt_member"));
    ASSERT_TRUE(testing::wait_until([&] {
        return limits().caller_places("member-1") == 16 && limits().caller_places("reader-1") == 16 &&
               limits().probation_count() == 16;
    }));
    EXPECT_EQ(limits().head_less_count(), 0u);
    // Every place is judged or waits for its judgement. Loopback is where
    // the owner was admitted from: the owner still gets in over the total,
    // and idle newcomers of its take one another's places there, never
    // those of the two waiting for the gate.
    EXPECT_EQ(ask_once(), 200);
    auto idle = open_peers(16);
    ASSERT_TRUE(testing::wait_until([&] { return limits().device_over_count() == 16; }));
    Peer newcomer(port_);
    EXPECT_EQ(idle.front()->read_to_end(), "");
    for (auto& peer : slow) EXPECT_TRUE(peer->quiet_now());
    let_answers_go();
    for (auto& peer : slow) EXPECT_EQ(parse_reply(peer->read_to_end().value_or("")).status, 200);
}

TEST_F(PortFloodSlowGate, CallersSharingOneSlowLookUpLeaveTheOwnerAPlace) {
    ASSERT_EQ(ask_once(), 200);  // the owner's answer is cached
    // Every connection the port holds sends one made-up credential: they
    // share one look-up that never ends, and each has a complete head.
    auto flood = open_peers(80, request_text({"GET", "/agent/devices/local/sessions", "tvdt_slow1"}, port_));
    const auto answered = [&flood] {
        return std::count_if(flood.begin(), flood.end(), [](const auto& peer) { return !peer->quiet_now(); });
    };
    // One address holds sixteen of the waits, joins included; loopback, where
    // the owner was admitted, keeps four of its own beside them.
    ASSERT_TRUE(testing::wait_until(
        [&] { return limits().gate_waits() + limits().owner_device_gate_waits() + answered() == 80; }));
    EXPECT_EQ(limits().gate_waits(), 16u);
    EXPECT_EQ(limits().owner_device_gate_waits(), 4u);
    // The shared look-up reaches the gate on a thread of its own, which may
    // come after the waits are counted.
    ASSERT_TRUE(testing::wait_until([&] { return waiting() > 0; }));
    EXPECT_EQ(waiting(), 1);
    // Those beyond are told to try again, and the owner still gets in.
    EXPECT_EQ(ask_once(), 200);
    let_answers_go();
    std::map<int, int> statuses;
    for (auto& peer : flood) ++statuses[parse_reply(peer->read_to_end().value_or("")).status];
    EXPECT_EQ(statuses, (std::map<int, int>{{200, 20}, {503, 60}}));
}

TEST_F(PortFlood, ARunOfRefusalsIsLoggedOnceWhileNewcomersTakeOthersPlaces) {
    testing::LogCapture log;
    // Loopback's 200 tokens: 80 places, then 120 newcomers each in place of another.
    auto silent = open_peers(80 + 120);
    Peer over_rate(port_);
    EXPECT_EQ(over_rate.read_to_end(), "");
    // A second's refill lets 60 more take places; the next is refused again.
    clock_->advance(1s);
    auto more = open_peers(60);
    Peer over_rate_again(port_);
    EXPECT_EQ(over_rate_again.read_to_end(), "");
    EXPECT_EQ(log.count("agentic lumo host: refusing connections (Rate; at most 64, 16 per address)"), 1u);
    EXPECT_EQ(limits().open_total(), 64u);
    EXPECT_EQ(limits().probation_count(), 16u);
}

TEST_F(PortFlood, AHostFullOfShownCallersServesANewcomerFromTheOwnersDeviceOverTheTotal) {
    // Heads in, bodies still to come, all shown: the owner's and the
    // reader's counted, another member's on probation.
    const auto posting = [](std::string_view credential) {
        return fmt::format("POST /agent/x HTTP/1.1\r\nx-telvoro-account: {}\r\nContent-Length: 10\r\n\r\nab",
                           credential);
    };
    // The owner's answer is cached first: callers of one address waiting on
    // one look-up hold only that address's share of the gate waits.
    ASSERT_EQ(ask_once(), 200);
    auto owners = open_peers(48, posting("tvdt_owner"));
    ASSERT_TRUE(testing::wait_until([&] { return limits().open_total() == 48; }));
    auto readers = open_peers(16, posting("tvdt_reader"));
    ASSERT_TRUE(testing::wait_until([&] { return limits().caller_places("reader-1") == 16; }));
    auto members = open_peers(16, posting("tvdt_member"));
    ASSERT_TRUE(testing::wait_until([&] { return limits().caller_places("member-1") == 16; }));
    EXPECT_EQ(limits().probation_count(), 16u);
    EXPECT_EQ(limits().head_less_count(), 0u);
    // Loopback is where the owner was admitted from: a newcomer of its takes
    // one of the owner's devices' places over the total.
    EXPECT_EQ(ask_once(), 200);
    // Those places hold the owner's devices' connections alone; when idle
    // ones hold them all, the oldest gives way to the next.
    auto idle = open_peers(16);
    ASSERT_TRUE(testing::wait_until([&] { return limits().device_over_count() == 16; }));
    Peer newcomer(port_);
    EXPECT_EQ(idle.front()->read_to_end(), "");
    for (std::size_t i = 1; i < idle.size(); ++i) EXPECT_TRUE(idle[i]->quiet_now()) << i;
    for (auto& peer : members) EXPECT_TRUE(peer->quiet_now());
}

TEST_F(PortFlood, ACallerIsJudgedFromItsHeadAndOneTurnedAwayHoldsNothing) {
    // Complete heads whose bodies never come: refused ones are answered at
    // once and give their places back; the read-only caller holds sixteen.
    const auto head = [](std::string_view credential) {
        return fmt::format("POST /agent/devices/local/sessions HTTP/1.1\r\nx-telvoro-account: {}\r\n"
                           "Content-Length: 100000\r\n\r\nx",
                           credential);
    };
    // They share one look-up; one address holds sixteen of its waits, and
    // those beyond are told at once to try again. Heads that come after the
    // answer are refused from it, so how many of which depends on when the
    // look-up ends.
    auto unknown = open_peers(80, head("tvdt_denied"));
    std::map<int, int> statuses;
    for (auto& peer : unknown) ++statuses[parse_reply(peer->read_to_end().value_or("")).status];
    EXPECT_GE(statuses[403], 16);
    EXPECT_EQ(statuses[403] + statuses[503], 80);
    EXPECT_TRUE(testing::wait_until([&] { return limits().open_total() == 0; }));

    auto reading = open_peers(16, head("tvdt_reader"));
    ASSERT_TRUE(testing::wait_until([&] { return limits().caller_places("reader-1") == 16; }));
    Peer one_more(port_);
    ASSERT_TRUE(one_more.send(head("tvdt_reader")));
    const Reply over = parse_reply(one_more.read_to_end().value_or(""));
    EXPECT_EQ(over.status, 429);
    EXPECT_EQ(over.body, R"({"error":"AGENT-TOO-MANY","message":"this caller already holds 16 connections to this device"})");
    for (auto& peer : reading) EXPECT_TRUE(peer->quiet_now());
    EXPECT_EQ(ask_once(), 200);  // the owner has no share
    EXPECT_EQ(limits().caller_places("reader-1"), 16u);
}

TEST_F(PortFlood, AHostFullOfTheOwnersRequestsServesTheOwnerOverTheTotal) {
    // Heads in, bodies still to come: the owner's, so none gives way. Its
    // answer is cached, so none waits on the gate either.
    ASSERT_EQ(ask_once(), 200);
    auto busy = open_peers(64, "POST /agent/x HTTP/1.1\r\nx-telvoro-account: tvdt_owner\r\nContent-Length: 10\r\n\r\nab");
    // Every one admitted: none waits for the gate's answer any more.
    ASSERT_TRUE(testing::wait_until([&] {
        return limits().open_total() == 64 && limits().head_less_count() == 0 && limits().gate_waits() == 0;
    }));
    EXPECT_EQ(ask_once(), 200);
    for (auto& peer : busy) EXPECT_TRUE(peer->quiet_now());
    // It was served over the total, and gave that back when it ended.
    EXPECT_TRUE(testing::wait_until([&] { return limits().owner_over_count() == 0; }));
    EXPECT_EQ(limits().probation_count(), 0u);
    EXPECT_EQ(limits().open_total(), 64u);
}

TEST_F(PortFlood, ADownloadWhoseReaderStopsEndsOnceAMinuteGoesWithoutProgress) {
    const fs::path file = home_ / "large.bin";
    {
        std::ofstream out(file, std::ios::binary);
        out << std::string(64 * 1024 * 1024, 'd');
    }
    Peer reader(port_, 4096);
    ASSERT_TRUE(reader.send(request_text({"GET", path_query("content", file), "tvdt_owner"}, port_)));
    // The read's deadline is gone and the answer's watch is set.
    ASSERT_TRUE(next_wake_in(kAnswerStallLimit));
    const MonoTime started = clock_->now();
    // Each wake of the watch either ends the download or, when bytes went
    // out since, looks again a minute after them. On a loaded machine the
    // socket buffers may still be filling over many looks: what counts is
    // that the download ends once nothing moves, and not before a minute.
    for (int look = 0; look < 1000 && limits().open_total() > 0; ++look) {
        const auto wake = clock_->next_wake();
        ASSERT_TRUE(wake);
        clock_->advance(*wake - clock_->now());
        ASSERT_TRUE(testing::wait_until([&] {
            const auto next = clock_->next_wake();
            return limits().open_total() == 0 || (next && *next > clock_->now());
        }));
    }
    EXPECT_EQ(limits().open_total(), 0u);
    EXPECT_GE(clock_->now() - started, kAnswerStallLimit);
}

}  // namespace
}  // namespace telvoro
