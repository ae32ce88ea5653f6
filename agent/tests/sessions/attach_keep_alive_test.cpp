// The keep-alive of a live attachment over a real WebSocket on loopback, on a
// test clock with the product's periods (a ping each 30 s, closed after more
// than 119 s of silence): a slow reader of a busy tool gets its ping ahead of
// the output waiting for it, and stays as long as it answers; one that sends
// nothing is let go, whether it reads or not.

#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <string>
#include <string_view>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "host/work_queue.h"

#include "app/process_context.h"
#include "base/files.h"
#include "fakes/log_capture.h"
#include "fakes/small_buffer_peer.h"
#include "fakes/temp_dir.h"
#include "fakes/wait_until.h"
#include "host/host_context.h"
#include "host/routes/router_websocket.h"
#include "host/wire/connection_socket.h"
#include "platform/socket_state.h"
#include "sessions/attach.h"
#include "sessions/attach_holder.h"
#include "sessions/context.h"
#include "sessions/registry.h"

// Names of its own: test files of a folder are compiled together.
namespace telvoro::attach_keep_alive_test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using attach_holder::HolderStandIn;

constexpr std::uint8_t kText = 0x1, kClose = 0x8, kPing = 0x9, kPong = 0xA;

// An owner attached live to "running-1", whose holder is the stand-in, on a
// loopback connection served by a host thread of its own. The peer's buffers
// are small, so what it does not read soon waits in the agent.
class LiveAttachment : public ::testing::Test {
protected:
    void SetUp() override {
        GateSetup setup;
        setup.owner_id = "owner-1";
        setup.max_lifetime = 0s;
        setup.clock = clock_;
        setup.checker = [member = member_](std::string_view) -> Result<GateAnswer> {
            GateAnswer answer;
            answer.allowed = true;
            answer.user_id = member ? "member-1" : "owner-1";
            answer.agentic = member ? AgenticAccess::ReadOnly : AgenticAccess::Full;
            answer.ttl = 0;
            return answer;
        };
        ProcessContextOptions options;
        options.home = "/nowhere";
        options.sessions_dir = dir_.path() / "sessions";
        context_ = new_process_context(std::move(options), std::make_shared<DeviceGate>(std::move(setup)));
        context_.host->clock = clock_;

        auto pair = testing::connect_small_buffer_peer(io_);
        ASSERT_TRUE(pair.peer);
        peer_ = std::move(pair.peer);
        auto accepted = std::move(pair.accepted);
        const int small = 4096;
        accepted.set_option(asio::socket_base::send_buffer_size(small));
        const IpAddress loopback = IpAddress::v4(127, 0, 0, 1);
        auto connection = std::make_shared<HostConnection>(std::move(accepted), context_.host, pool_, loopback,
                                                           loopback, nullptr);
        connection->show_caller(member_ ? "member-1" : "owner-1", !member_);
        socket_ = open_attach_socket(std::move(connection));
        io_thread_ = std::jthread([this] { io_.run(); });
    }
    void TearDown() override {
        threads_->stop_all();
        peer_.reset();
        // Once it has seen the peer's end the socket holds nothing (and nothing it).
        EXPECT_TRUE(testing::wait_until([&] { return socket_.use_count() == 1; }, 10s)) << socket_.use_count();
        work_.reset();
        io_.stop();
    }

    void attach(HolderStandIn::Prints prints) {
        Meta meta;
        meta.hid = "00000000-0000-4000-8000-000000000008";
        meta.session_id = "running-1";
        meta.started_by = "owner-1";
        meta.sock = (dir_.path() / "holder.sock").string();
        holder_ = std::make_unique<HolderStandIn>(meta.sock, prints);
        register_held_session(context_.sessions->registry,
                              new_held_session(meta, dir_.path(), SessionState::Running));
        HostPoster poster{[this](std::function<void()> task) {
                              asio::post(io_, std::move(task));
                              return true;
                          },
                          threads_};
        AttachCall call{socket_, std::string(member_ ? "member-1" : "owner-1"),
                        member_ ? CallerAccess::ReadOnly : CallerAccess::Owner, std::string("tvdt_x")};
        asio::post(io_, [this, call, poster] { attach_session(call, context_.host, context_.sessions, poster); });
        const std::string first = testing::masked_client_frame(kText, R"({"type":"attach","sessionId":"running-1"})");
        ASSERT_EQ(::send(peer_.get(), first.data(), first.size(), MSG_NOSIGNAL), static_cast<ssize_t>(first.size()));
    }

    // The next frame's opcode and size on the wire; none once the socket
    // ended (or nothing came for 10 s).
    std::optional<std::pair<std::uint8_t, std::size_t>> next_frame() {
        char piece[16384];
        while (true) {
            if (in_.size() >= 2) {
                std::size_t length = static_cast<std::uint8_t>(in_[1]) & 0x7F;
                std::size_t header = 2;
                if (length >= 126) header = length == 126 ? 4 : 10;
                if (in_.size() >= header) {
                    if (header > 2) {
                        length = 0;
                        for (std::size_t i = 2; i < header; ++i) length = (length << 8) | static_cast<std::uint8_t>(in_[i]);
                    }
                    if (in_.size() >= header + length) {
                        const std::uint8_t opcode = static_cast<std::uint8_t>(in_[0]) & 0x0F;
                        in_.erase(0, header + length);
                        return std::make_pair(opcode, header + length);
                    }
                }
            }
            const ssize_t n = ::recv(peer_.get(), piece, sizeof piece, 0);
            if (n <= 0) return std::nullopt;
            in_.append(piece, static_cast<std::size_t>(n));
        }
    }
    // Reads up to the next ping: the bytes that came before it, or none when
    // the socket closed first.
    std::optional<std::size_t> read_to_ping() {
        std::size_t before = 0;
        while (const auto frame = next_frame()) {
            if (frame->first == kPing) return before;
            if (frame->first == kClose) return std::nullopt;
            before += frame->second;
        }
        return std::nullopt;
    }
    // Reads whole frames of at least `bytes`; false when the socket closed first.
    bool read_at_least(std::size_t bytes) {
        for (std::size_t read = 0; read < bytes;) {
            const auto frame = next_frame();
            if (!frame || frame->first == kClose) return false;
            read += frame->second;
        }
        return true;
    }

    // Ten seconds of a slow reader of a busy tool: the clock moves on and it
    // takes 640 KiB. When a ping is due (every third step) it must come ahead
    // of the output that waits; `answers` sends the pong at once.
    void read_for_ten_seconds(int step, bool answers) {
        clock_->advance(10s);
        if (step % 3 == 0) {
            // Once the attachment waits on the clock again, its ping is on its way.
            ASSERT_TRUE(testing::wait_until([&] {
                const auto next = clock_->next_wake();
                return next && *next > clock_->now();
            }));
            const auto before = read_to_ping();
            ASSERT_TRUE(before) << "closed";
            EXPECT_LT(*before, 1024u * 1024u) << "the ping waited behind the output";
            if (answers) {
                const std::string pong = testing::masked_client_frame(kPong, "");
                ASSERT_EQ(::send(peer_.get(), pong.data(), pong.size(), MSG_NOSIGNAL),
                          static_cast<ssize_t>(pong.size()));
            }
        }
        ASSERT_TRUE(read_at_least(640 * 1024)) << "closed";
    }

    // What has arrived for the peer and it has not read.
    std::size_t unread() {
        int count = 0;
        ::ioctl(peer_.get(), FIONREAD, &count);
        return static_cast<std::size_t>(count);
    }
    bool more_arrives(std::size_t than) {
        return testing::wait_until([&] { return unread() > than; }, 10s);
    }

    bool member_ = false;  // a read-only member attaches, not the owner
    testing::TempDir dir_{"telvoro-keep-alive"};
    std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
    ProcessContext context_;
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
    std::shared_ptr<WorkQueue> pool_ = std::make_shared<WorkQueue>(WorkQueueSettings{});
    UniqueFd peer_;
    std::shared_ptr<AttachSocket> socket_;
    std::unique_ptr<HolderStandIn> holder_;
    std::string in_;
    std::jthread io_thread_;
    // Declared after the host thread: joined before it goes.
    std::shared_ptr<AttachRunner> threads_ = std::make_shared<AttachRunner>();
};

// It reads 64 KiB a second of the test's clock, far less than the tool
// prints, and answers each ping: it stays for 8 periods, well past the
// silence, each ping reaching it ahead of the megabytes that wait for it.
TEST_F(LiveAttachment, ASlowReaderThatAnswersPingsGetsEachPingFirstAndStays) {
    testing::LogCapture log;
    attach(HolderStandIn::Prints::WithoutPause);
    // The attachment has stopped taking the tool's output: it waits for the reader.
    ASSERT_TRUE(testing::wait_until([&] { return holder_->held_back(); }));
    for (int step = 1; step <= 24; ++step) {
        SCOPED_TRACE(::testing::Message() << "after " << 10 * step << " s");
        ASSERT_NO_FATAL_FAILURE(read_for_ten_seconds(step, true)) << log.text();
    }
    EXPECT_FALSE(log.has("agentic lumo: an attached caller")) << log.text();
}

// Taking output is not a message: a reader that never answers is pinged at
// 30, 60 and 90 s however much it reads, and closed at 120 s.
TEST_F(LiveAttachment, ASlowReaderThatSendsNothingIsClosedAfterTheSilence) {
    testing::LogCapture log;
    attach(HolderStandIn::Prints::WithoutPause);
    ASSERT_TRUE(testing::wait_until([&] { return holder_->held_back(); }));
    for (int step = 1; step <= 11; ++step) {
        SCOPED_TRACE(::testing::Message() << "after " << 10 * step << " s");
        ASSERT_NO_FATAL_FAILURE(read_for_ten_seconds(step, false)) << log.text();
        ASSERT_FALSE(log.has("went silent")) << log.text();
    }
    clock_->advance(10s);
    EXPECT_TRUE(testing::wait_until([&] { return log.has("agentic lumo: an attached caller went silent; closing"); }))
        << log.text();
    EXPECT_FALSE(read_to_ping()) << "a fourth ping";
}

// Nor is output that goes straight into the kernel's buffers: a caller that
// reads nothing and sends nothing is pinged at 30, 60 and 90 s and closed at
// 120 s though a line arrives for it each period.
TEST_F(LiveAttachment, ACallerThatTakesNothingIsClosedAfterTheSilenceThoughOutputTrickles) {
    testing::LogCapture log;
    attach(HolderStandIn::Prints::WhenAsked);
    ASSERT_TRUE(more_arrives(0));  // "attached"
    for (int period = 1; period <= 3; ++period) {
        SCOPED_TRACE(::testing::Message() << "after " << 30 * period << " s");
        std::size_t arrived = unread();
        clock_->advance(30s);
        ASSERT_TRUE(more_arrives(arrived)) << "no ping";
        arrived = unread();
        holder_->print_line();
        ASSERT_TRUE(more_arrives(arrived)) << "no output";
        EXPECT_FALSE(log.has("went silent"));
    }
    clock_->advance(30s);
    EXPECT_TRUE(testing::wait_until([&] { return log.has("agentic lumo: an attached caller went silent; closing"); }))
        << log.text();
    for (int ping = 1; ping <= 3; ++ping) EXPECT_TRUE(read_to_ping()) << "ping " << ping;
    EXPECT_FALSE(read_to_ping()) << "a fourth ping";
}


// A read-only member that stops reading a busy tool, its receive window shut,
// is let go (not before the product's 30 s) and its connection ends at once for it
// too: the kernel holds nothing more for it, and the end reaches it without
// its reading a byte.
class LiveMemberAttachment : public LiveAttachment {
protected:
    LiveMemberAttachment() {
        member_ = true;
        // Relaying costs no processor time here: the members' shared budget
        // never holds the output back, so what waits for it is over its part.
        threads_ = std::make_shared<AttachRunner>([] { return std::chrono::nanoseconds(0); });
    }
};

TEST_F(LiveMemberAttachment, AMemberThatStopsReadingIsLetGoAndSeesTheEndWithoutReading) {
    testing::LogCapture log;
    ASSERT_EQ(AttachTimings{}.behind, 30s);
    attach(HolderStandIn::Prints::WithoutPause);
    ASSERT_TRUE(testing::wait_until([&] { return holder_->held_back(); }));
    ASSERT_TRUE(testing::wait_until([&] {
        const auto next = clock_->next_wake();
        return next && *next > clock_->now();
    }));
    ASSERT_TRUE(more_arrives(0));
    const auto waits_on_the_clock = [&] {
        return testing::wait_until([&] {
            const auto next = clock_->next_wake();
            return next && *next > clock_->now();
        });
    };
    clock_->advance(29s);
    ASSERT_TRUE(waits_on_the_clock());
    EXPECT_FALSE(log.has("stopped reading")) << log.text();
    EXPECT_EQ(tcp_standing(peer_.get()), TcpStanding::Established);
    // A second at a time: the 30 s count from the last byte the kernel took
    // for it, which a loopback may still take now and then (a ping's room);
    // past the silence it is let go for that instead, as surely.
    const auto let_go = [&] { return log.has("stopped reading") || log.has("went silent"); };
    for (int second = 30; second <= 130 && !let_go(); ++second) {
        clock_->advance(1s);
        ASSERT_TRUE(testing::wait_until([&] {
            const auto next = clock_->next_wake();
            return let_go() || (next && *next > clock_->now());
        }));
    }
    ASSERT_TRUE(testing::wait_until(let_go)) << log.text();
    // Unread, and no clock moves on: the end is there at once.
    EXPECT_TRUE(testing::wait_until([&] { return tcp_standing(peer_.get()) == TcpStanding::Ended; }))
        << "still open with " << unread() << " bytes unread";
    // Reading drains what its own buffer held, then the end: 0 or a reset.
    std::size_t drained = 0;
    char piece[16384];
    ssize_t n = 0;
    while ((n = ::recv(peer_.get(), piece, sizeof piece, 0)) > 0) drained += static_cast<std::size_t>(n);
    EXPECT_TRUE(n == 0 || errno == ECONNRESET) << std::strerror(errno);
    EXPECT_LT(drained, 256u * 1024u);
}

}  // namespace
}  // namespace telvoro::attach_keep_alive_test
