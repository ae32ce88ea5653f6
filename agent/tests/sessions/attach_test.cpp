// The attach's frame helpers: what the apps get of holder lines and how the
// server's own frames are written.

#include "sessions/attach.h"

#include <gtest/gtest.h>

namespace telvoro {
namespace {

TEST(Attach, ShortLinesNamingTheSizeTypeAreDropped) {
    const std::string size_line = R"({"cols":80,"rows":24,"type":"size"})";
    // Any short line carrying the marker, not only the size frame itself.
    const std::string quoted = R"({"data":"x","note":{"type":"size"},"seq":4,"type":"output"})";
    std::string long_output = R"({"data":"\"type\":\"size\")" + std::string(100, 'x') + R"(","seq":5,"type":"output"})";
    EXPECT_TRUE(is_dropped_holder_line(size_line));
    EXPECT_TRUE(is_dropped_holder_line(quoted));
    EXPECT_GT(long_output.size(), 119u);
    EXPECT_FALSE(is_dropped_holder_line(long_output));
    EXPECT_FALSE(is_dropped_holder_line(R"({"data":"size","seq":1,"type":"output"})"));
    EXPECT_FALSE(is_dropped_holder_line(R"({"type": "size"})"));  // not the compact form holders write
}

TEST(Attach, FramesAreCompactObjectsWithSortedKeys) {
    EXPECT_EQ(output_frame_text({"hi\n", 7}), R"({"data":"hi\n","seq":7,"type":"output"})");
    EXPECT_EQ(exit_frame_text(-1), R"({"code":-1,"type":"exit"})");
    EXPECT_TRUE(parse_frame_object(R"({"type":"attach"})"));
    for (const char* text : {"[1]", "\"attach\"", "3", "{", ""}) EXPECT_FALSE(parse_frame_object(text)) << text;
}

}  // namespace
}  // namespace telvoro

#include "sessions/attach_fixture.h"

// Names of its own: test files of a folder are compiled together.
namespace telvoro::attach_test {
namespace {

using namespace attach_fixture;

// ------------------------------------------------------------ a whole attachment

// A client that never reads leaves its writes' completions with the socket;
// the link that handed them on still goes once its attachment lets go of it,
// as at a stop that never drains the socket.
TEST(SocketLinkTest, ASocketThatNeverSendsKeepsNoLinkAlive) {
    TaskThread host;
    auto socket = std::make_shared<FakeSocket>(host, false);
    auto link = std::make_shared<SocketLink>(
        socket, [&host](std::function<void()> task) { return host.post(std::move(task)); }, nullptr);
    ASSERT_TRUE(link->send(R"({"type":"exit"})"));
    ASSERT_TRUE(testing::wait_until([&] { return socket->held_bytes() > 0; }));
    const std::weak_ptr<SocketLink> weak = link;
    link.reset();
    EXPECT_TRUE(testing::wait_until([&] { return weak.expired(); }));
}

TEST_F(Attachments, AccessIsCheckedAgainWhileAttached) {
    testing::LogCapture log;
    auto socket = std::make_shared<FakeSocket>(host_);
    socket->client_answers_pings();
    attach_to_finished(socket);

    // Lowered to watch only: typing is refused from the next check on.
    gate_->set(gate_answer(true, AgenticAccess::ReadOnly));
    next_period();
    ASSERT_TRUE(testing::wait_until([&] { return log.has("access changed (Owner -> ReadOnly)"); })) << log.text();
    EXPECT_TRUE(log.has("agentic lumo: an attached caller's access changed (Owner -> ReadOnly)")) << log.text();
    socket->client_sends(R"({"type":"input","data":"x"})");
    EXPECT_EQ((*socket->next_frame())["code"], "AGENT-READ-ONLY");

    // Refused: told why, then closed.
    gate_->set(gate_answer(false, std::nullopt));
    next_period();
    const auto refused = socket->next_frame();
    ASSERT_TRUE(refused);
    EXPECT_EQ((*refused)["code"], "AGENT-UNAUTHORISED");
    EXPECT_TRUE(socket->wait_closed());
    EXPECT_TRUE(log.has("agentic lumo: an attached caller is no longer permitted (AGENT-UNAUTHORISED); closing"));
}

// With the product's periods (re-check and keep-alive each 30 s, silence
// 119 s): pinged at 30, 60 and 90 s, closed at 120 s; the re-checks that fall
// due with each ping must not put the ping off. Both paths, the live one
// while the tool prints without pause.
TEST_F(Attachments, ASilentCallerIsPingedEachPeriodAndClosedAfterTheSilence) {
    for (const bool live : {false, true}) {
        SCOPED_TRACE(live ? "live" : "record");
        testing::LogCapture log;
        auto socket = std::make_shared<FakeSocket>(host_);
        std::unique_ptr<HolderStandIn> holder;
        if (live) {
            holder = attach_to_flood(socket);
            ASSERT_TRUE(socket->wait_outputs(100));
        } else {
            attach_to_finished(socket);
        }
        for (int ping = 1; ping <= 3; ++ping) {
            next_period();
            ASSERT_TRUE(socket->wait_pings(ping)) << "no ping after " << 30 * ping << " s";
            EXPECT_FALSE(socket->closed());
        }
        next_period();
        EXPECT_TRUE(socket->wait_closed());
        EXPECT_EQ(socket->pings(), 3);
        EXPECT_TRUE(log.has("agentic lumo: an attached caller went silent; closing")) << log.text();
        EXPECT_TRUE(testing::wait_until([&] { return threads_->count() == 0; })) << "the thread was not reaped";
    }
}

TEST_F(Attachments, ACallerThatAnswersPingsStays) {
    testing::LogCapture log;
    auto socket = std::make_shared<FakeSocket>(host_);
    socket->client_answers_pings();
    attach_to_finished(socket);
    // Ten minutes, well past the silence limit, each ping answered.
    for (int ping = 1; ping <= 20; ++ping) {
        next_period();
        ASSERT_TRUE(socket->wait_pings(ping));
    }
    EXPECT_FALSE(socket->closed());
    EXPECT_FALSE(log.has("went silent")) << log.text();
}

// The tool never pauses, yet the re-check runs on time: a caller whose
// access is withdrawn stops watching within one period.
TEST_F(Attachments, AWithdrawnCallerStopsWatchingWhileOutputFlows) {
    testing::LogCapture log;
    auto socket = std::make_shared<FakeSocket>(host_);
    const auto holder = attach_to_flood(socket);
    ASSERT_TRUE(socket->wait_outputs(100));
    gate_->set(gate_answer(false, std::nullopt));
    next_period();
    const auto attached = socket->next_frame();
    ASSERT_TRUE(attached);
    EXPECT_EQ((*attached)["type"], "attached");
    const auto refused = socket->next_other_frame();
    ASSERT_TRUE(refused) << log.text();
    EXPECT_EQ((*refused)["code"], "AGENT-UNAUTHORISED");
    EXPECT_TRUE(socket->wait_closed());
}

// A caller that never reads holds at most the cap (and one line) of output:
// the holder is left to keep the rest, and the caller is let go once it has
// been over the cap for the product's 30 s.
TEST_F(Attachments, ACallerThatDoesNotReadHoldsNoMoreThanTheCap) {
    testing::LogCapture log;
    auto socket = std::make_shared<FakeSocket>(host_, /*reads=*/false);
    const auto holder = attach_to_flood(socket);
    ASSERT_TRUE(testing::wait_until([&] { return socket->held_bytes() > kAttachOutputCap && holder->held_back(); }))
        << socket->held_bytes() << " bytes held";

    // Duties still run while it is over: the re-check and the ping.
    const int asked = gate_->times_asked();
    next_period();
    EXPECT_TRUE(testing::wait_until([&] { return gate_->times_asked() > asked; }));
    EXPECT_TRUE(socket->wait_pings(1));
    EXPECT_TRUE(socket->wait_closed());
    EXPECT_TRUE(log.has("agentic lumo: an attached caller stopped reading; closing")) << log.text();
    EXPECT_LE(socket->held_bytes(), kAttachOutputCap + kMaxFrameLineBytes);
}

TEST_F(Attachments, AnAttachmentThatEndsLetsGoOfEverything) {
    // Warm up what the first attachment creates once (the read log and the like).
    {
        auto socket = std::make_shared<FakeSocket>(host_);
        attach(socket);
        socket->client_sends(R"({"type":"attach","sessionId":"no-such-session"})");
        ASSERT_TRUE(socket->wait_closed());
        ASSERT_TRUE(testing::wait_until([&] { return threads_->count() == 0; }));
    }
    const std::size_t before = open_descriptors();
    // Both ways an attachment ends at once: an unknown session, and a first frame that is not an attach.
    for (const char* first : {R"({"type":"attach","sessionId":"no-such-session"})", R"({"type":"input"})"}) {
        SCOPED_TRACE(first);
        for (int n = 0; n < 5; ++n) {
            // The socket keeps its waiting reader, as one still closing does.
            auto socket = std::make_shared<FakeSocket>(host_);
            attach(socket);
            socket->client_sends(first);
            ASSERT_TRUE(socket->next_frame());
            ASSERT_TRUE(socket->wait_closed());
        }
    }
    EXPECT_TRUE(testing::wait_until([&] { return threads_->count() == 0; })) << "threads not reaped";
    EXPECT_TRUE(testing::wait_until([&] { return open_descriptors() <= before; }))
        << open_descriptors() << " descriptors open, " << before << " before";
}

TEST_F(Attachments, AFirstFrameThatNeverComesClosesAfterAMinute) {
    auto socket = std::make_shared<FakeSocket>(host_);
    attach(socket);
    ASSERT_TRUE(testing::wait_until([&] { return clock_->wakes_pending() == 1; }));
    clock_->advance(59s);
    EXPECT_FALSE(socket->closed());
    clock_->advance(1s);
    EXPECT_TRUE(socket->wait_closed());
    EXPECT_EQ(socket->frames_written(), 0u);
}

// Members' attachments to a running session hold at most their share of its
// holder's places, however many attach: those beyond it are served from the
// agent's record, and the owner's attach still reaches the holder. A member
// who leaves gives its place to the next.
TEST_F(Attachments, MembersHoldAShareOfTheHolderAndTheOwnerAlwaysReachesIt) {
    auto [holder, session] = quiet_session("shared-1");
    add_session_output(*session, {"mirrored", 1}, 0);
    const auto attach_as = [&](CallerAccess access, const std::string& account) {
        auto socket = this->attach_as("shared-1", access, account);
        return std::pair{socket, socket->next_frame()};
    };

    constexpr std::size_t kMembers = kMaxHolderClients - 1;  // all but the mirror's place
    std::vector<std::shared_ptr<FakeSocket>> live;
    for (std::size_t n = 0; n < kMembers; ++n) {
        const CallerAccess access = n % 2 == 0 ? CallerAccess::ReadOnly : CallerAccess::Drive;
        auto [socket, attached] = attach_as(access, fmt::format("member-{}", n % 3));
        ASSERT_TRUE(attached) << n;
        EXPECT_EQ((*attached)["type"], "attached");
        if (attached->contains("hid")) {
            live.push_back(socket);
        } else {
            EXPECT_EQ((*attached)["state"], "running");
            EXPECT_EQ(socket->next_frame(), (Json{{"type", "output"}, {"seq", 1}, {"data", "mirrored"}}));
        }
    }
    EXPECT_EQ(live.size(), kMemberHolderPlaces);
    EXPECT_TRUE(testing::wait_until([&] { return holder->clients() == kMemberHolderPlaces; })) << holder->clients();

    auto [owner, attached] = attach_as(CallerAccess::Owner, "owner-1");
    ASSERT_TRUE(attached);
    EXPECT_EQ((*attached)["hid"], "stand-in");
    EXPECT_TRUE(testing::wait_until([&] { return holder->clients() == kMemberHolderPlaces + 1; }));

    live.front()->client_sends("[1]");
    ASSERT_TRUE(live.front()->wait_closed());
    EXPECT_TRUE(testing::wait_until([&] { return holder->clients() == kMemberHolderPlaces; }));
    auto [next, again] = attach_as(CallerAccess::ReadOnly, "member-0");
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)["hid"], "stand-in");
}

TEST_F(Attachments, StoppingTheHostEndsAndJoinsEveryAttachment) {
    std::vector<std::shared_ptr<FakeSocket>> sockets;
    for (int n = 0; n < 3; ++n) {
        sockets.push_back(std::make_shared<FakeSocket>(host_));
        attach_to_finished(sockets.back());
    }
    auto waiting = std::make_shared<FakeSocket>(host_);  // never sends its first frame
    attach(waiting);
    ASSERT_TRUE(testing::wait_until([&] { return threads_->count() == 4; }));
    const auto started = std::chrono::steady_clock::now();
    threads_->stop_all();  // as the host's runtime does when it ends
    EXPECT_EQ(threads_->count(), 0u);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

}  // namespace
}  // namespace telvoro::attach_test
