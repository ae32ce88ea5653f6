// The attach WebSocket's sending side with a peer that does not read: pings
// and pongs do not pile up behind (or among) what waits, what waits is
// bounded, and a peer that lets it wait is not read from until it reads.

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <future>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/json_tree_cost.h"
#include "fakes/small_buffer_peer.h"
#include "fakes/wait_until.h"
#include "host/memory/memory_turns.h"
#include "host/routes/attach_socket_fixture.h"
#include "host/routes/router_websocket.h"
#include "host/wire/answers.h"
#include "host/wire/connection_socket.h"
#include "host/work_queue.h"

// Names of its own: test files of a folder are compiled together.
namespace telvoro::attach_socket_test {
namespace {

namespace asio = boost::asio;
using testing::loopback_connection;
using testing::run_on;
using Frames = std::vector<std::pair<int, std::string>>;

// What the session side saw of its socket.
struct Seen {
    std::mutex mutex;
    int controls = 0;
    int refused = 0;  // texts whose `done` said they did not go out
    int count(int Seen::*field) {
        std::lock_guard lock(mutex);
        return this->*field;
    }
};

// A server socket on a loopback connection of the host thread's kind, its
// session side driven on that thread, and a peer with a small receive
// buffer, so what the socket sends soon waits in its queue.
class SlowPeerSocket : public ::testing::Test {
protected:
    void SetUp() override {
        auto pair = testing::connect_small_buffer_peer(io_);
        ASSERT_TRUE(pair.peer);
        peer_ = std::move(pair.peer);
        auto connection = loopback_connection(
            std::move(pair.accepted), std::make_shared<HostContext>(std::make_shared<DeviceGate>(GateSetup{})), pool_);
        // As for a caller without Owner access: pings and pongs are read
        // however much waits.
        socket_ = open_attach_socket(std::move(connection), {}, kWsReadPausedOver);
        thread_ = std::jthread([this] { io_.run(); });
    }
    void TearDown() override {
        peer_.reset();
        on_host([this] { socket_->close(); });
        work_.reset();
        thread_.join();
    }

    void on_host(std::function<void()> task) { run_on(io_, std::move(task)); }

    // Queues `messages` texts of the largest size and keeps a read waiting.
    void queue_and_read(int messages) {
        on_host([this, messages] {
            for (int n = 0; n < messages; ++n) {
                socket_->write_text(std::string(kMaxWsMessageBytes, static_cast<char>('a' + n % 26)),
                                    [seen = seen_](bool sent) {
                                        std::lock_guard lock(seen->mutex);
                                        if (!sent) ++seen->refused;
                                    });
            }
            read_on(socket_, seen_);
        });
    }
    static void read_on(const std::shared_ptr<AttachSocket>& socket, const std::shared_ptr<Seen>& seen) {
        socket->read_message([socket, seen](Result<WsMessage> message) {
            if (!message) return socket->close();
            if (message->control) {
                std::lock_guard lock(seen->mutex);
                ++seen->controls;
            }
            read_on(socket, seen);
        });
    }

    void peer_sends(std::string_view bytes) {
        ASSERT_EQ(::send(peer_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }
    // Every frame until the socket closes its side.
    Frames peer_reads_to_end() {
        std::string in;
        char piece[65536];
        ssize_t n;
        while ((n = ::recv(peer_.get(), piece, sizeof piece, 0)) > 0) in.append(piece, static_cast<std::size_t>(n));
        Frames frames;
        std::string_view rest(in);
        while (rest.size() >= 2) {
            std::size_t length = static_cast<std::uint8_t>(rest[1]) & 0x7F;
            std::size_t header = 2;
            if (length >= 126) {
                header = length == 126 ? 4 : 10;
                length = 0;
                for (std::size_t i = 2; i < header; ++i) length = (length << 8) | static_cast<std::uint8_t>(rest[i]);
            }
            frames.emplace_back(static_cast<std::uint8_t>(rest[0]) & 0x0F, std::string(rest.substr(header, length)));
            rest.remove_prefix(std::min(rest.size(), header + length));
        }
        return frames;
    }

    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
    std::shared_ptr<WorkQueue> pool_ = std::make_shared<WorkQueue>(WorkQueueSettings{});
    UniqueFd peer_;
    std::shared_ptr<AttachSocket> socket_;
    std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
    std::jthread thread_;
};

TEST_F(SlowPeerSocket, APeerThatPingsWithoutReadingGetsOnePongAheadOfTheQueue) {
    // 7.5 MiB: more than the kernel's buffers take, less than the socket's bound.
    const int messages = 120;
    queue_and_read(messages);
    std::string pings;
    for (int n = 0; n < 1000; ++n) pings += testing::masked_client_frame(9, "p" + std::to_string(n));
    peer_sends(pings);
    ASSERT_TRUE(testing::wait_until([&] { return seen_->count(&Seen::controls) == 1000; }));
    peer_sends(testing::masked_client_frame(8, "\x03\xe8"));

    const Frames frames = peer_reads_to_end();
    std::vector<std::size_t> pongs;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        if (frames[i].first == 10) pongs.push_back(i);
    }
    ASSERT_EQ(pongs.size(), 1u);
    EXPECT_EQ(frames[pongs[0]].second, "p999");  // the latest ping's
    // Behind the queue it would come last; the kernel's buffers take a few MiB at most.
    EXPECT_LT(pongs[0], static_cast<std::size_t>(messages) - 16) << "the pong waited behind the queue";
    EXPECT_EQ(std::ranges::count(frames, 1, &Frames::value_type::first), messages);
    EXPECT_EQ(seen_->count(&Seen::refused), 0);
}

TEST_F(SlowPeerSocket, TheKeepAlivePingGoesAheadOfWhatWaits) {
    const int messages = 120;
    queue_and_read(messages);
    // Pinged three times while it reads nothing: one ping waits at most.
    on_host([this] {
        for (int n = 0; n < 3; ++n) socket_->ping();
    });
    peer_sends(testing::masked_client_frame(8, "\x03\xe8"));

    const Frames frames = peer_reads_to_end();
    std::vector<std::size_t> pings;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        if (frames[i].first == 9) pings.push_back(i);
    }
    ASSERT_EQ(pings.size(), 1u);
    EXPECT_EQ(frames[pings[0]].second, "");
    EXPECT_LT(pings[0], static_cast<std::size_t>(messages) - 16) << "the ping waited behind the queue";
    // Between whole frames: every text arrived whole and in order.
    int text = 0;
    for (const auto& [opcode, payload] : frames) {
        if (opcode != 1) continue;
        EXPECT_TRUE(payload == std::string(kMaxWsMessageBytes, static_cast<char>('a' + text % 26))) << "text " << text;
        ++text;
    }
    EXPECT_EQ(text, messages);
}

TEST_F(SlowPeerSocket, WhatWaitsForAPeerIsBounded) {
    // 10 MiB for a peer that does not read: what goes past the bound is
    // refused, and the socket closes behind what it holds.
    const int messages = 160;
    queue_and_read(messages);
    ASSERT_TRUE(testing::wait_until([&] { return seen_->count(&Seen::refused) > 0; }));
    const Frames frames = peer_reads_to_end();
    ASSERT_FALSE(frames.empty());
    const auto texts = std::ranges::count(frames, 1, &Frames::value_type::first);
    EXPECT_LE(static_cast<std::size_t>(texts) * kMaxWsMessageBytes, kMaxWsQueuedBytes);
    EXPECT_EQ(texts + seen_->count(&Seen::refused), messages);
    EXPECT_EQ(frames.back(), std::make_pair(8, std::string("\x03\xf0", 2)));  // 1008
}


// However a close comes, every text queued before it reaches the peer first,
// whole and in order, and nothing follows the close; only a ping or pong may
// go ahead of the texts.
struct CloseCase {
    const char* name;
    int waiting;       // largest texts queued ahead, more than the kernel takes
    bool peer_pings;   // a pong is due when the close is queued
    bool pinged;       // and a keep-alive ping
    bool peer_closes;  // the close answers the peer's instead of being ours
};

void PrintTo(const CloseCase& c, std::ostream* out) { *out << c.name; }

class CloseBehindTexts : public SlowPeerSocket, public ::testing::WithParamInterface<CloseCase> {};

TEST_P(CloseBehindTexts, TextsQueuedBeforeTheCloseReachThePeerBeforeIt) {
    const CloseCase& c = GetParam();
    const std::string error = write_ws_error_frame("AGENT-GATE-UNAVAILABLE", "try again shortly");
    // A client's first frame, sent as soon as it saw the upgrade. Not for the
    // peer's close: held behind a message, it would be read only once the
    // texts were taken, and could not show a close put ahead of them.
    if (!c.peer_closes) peer_sends(testing::masked_client_frame(1, R"({"type":"attach","sessionId":"s"})"));
    on_host([&] {
        for (int n = 0; n < c.waiting; ++n) {
            socket_->write_text(std::string(kMaxWsMessageBytes, static_cast<char>('a' + n % 26)));
        }
        socket_->write_text(error);
        if (c.peer_pings || c.peer_closes) read_on(socket_, seen_);
    });
    if (c.peer_pings) {
        peer_sends(testing::masked_client_frame(9, "p"));
        ASSERT_TRUE(testing::wait_until([&] { return seen_->count(&Seen::controls) == 1; }));
    }
    if (c.peer_closes) {
        peer_sends(testing::masked_client_frame(8, "\x03\xe8"));
    } else {
        on_host([&] {
            if (c.pinged) socket_->ping();
            socket_->close();
        });
    }

    const Frames frames = peer_reads_to_end();
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.back(), std::make_pair(8, std::string("\x03\xe8", 2)));
    EXPECT_EQ(std::ranges::count(frames, 8, &Frames::value_type::first), 1);
    std::vector<std::string> texts;
    for (const auto& [opcode, payload] : frames) {
        if (opcode == 1) texts.push_back(payload);
    }
    ASSERT_EQ(texts.size(), static_cast<std::size_t>(c.waiting) + 1);
    for (int n = 0; n < c.waiting; ++n) {
        EXPECT_TRUE(texts[n] == std::string(kMaxWsMessageBytes, static_cast<char>('a' + n % 26))) << "text " << n;
    }
    EXPECT_EQ(texts.back(), error);
    EXPECT_EQ(std::ranges::count(frames, 10, &Frames::value_type::first), c.peer_pings ? 1 : 0);
    EXPECT_EQ(std::ranges::count(frames, 9, &Frames::value_type::first), c.pinged ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Closes, CloseBehindTexts,
                         ::testing::Values(CloseCase{"RefusalRightAfterTheUpgrade", 0, false, false, false},
                                           CloseCase{"BehindTextsThePeerHasNotRead", 120, false, false, false},
                                           CloseCase{"WithAPongAndAPingDue", 120, true, true, false},
                                           CloseCase{"AnsweringThePeersClose", 120, false, false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A peer that sends small frames without pause and reads nothing, each frame
// answered with an error frame as an attachment answers a read-only caller's
// input. The host's runtime runs on the test's thread, a step at a time, so
// "nothing moves any more" is a state, not a wait.
class UnreadPeer : public ::testing::Test {
protected:
    void SetUp() override {
        auto pair = testing::connect_small_buffer_peer(io_);
        ASSERT_TRUE(pair.peer);
        peer_ = std::move(pair.peer);
        ASSERT_EQ(::fcntl(peer_.get(), F_SETFL, O_NONBLOCK), 0);
        auto connection = loopback_connection(
            std::move(pair.accepted), std::make_shared<HostContext>(std::make_shared<DeviceGate>(GateSetup{})), pool_);
        socket_ = open_attach_socket(std::move(connection), {}, kWsReadPausedOver);
        answer_each();
        for (int n = 0; n < kFrames; ++n) to_send_ += testing::masked_client_frame(1, R"({"type":"input","data":"x"})");
    }
    void TearDown() override {
        socket_->close();
        peer_.reset();
        io_.run_for(std::chrono::seconds(5));
    }

    void answer_each() {
        socket_->read_message([this](Result<WsMessage> message) {
            if (!message) return;
            if (!message->control) {
                ++messages_;
                const std::string error = write_ws_error_frame(
                    "AGENT-READ-ONLY", "Read-only on this shared device: you can watch this session, not type into it.");
                waiting_ += error.size();
                most_waiting_ = std::max(most_waiting_, waiting_);
                socket_->write_text(error, [this, bytes = error.size()](bool sent) {
                    waiting_ -= bytes;
                    if (!sent) ++refused_;
                });
            }
            answer_each();
        });
    }

    // Sends what is left, reads what came when `reading`, runs the ready
    // handlers; until a round moves nothing.
    void run_until_still(bool reading) {
        for (int still = 0, rounds = 0; still < 3 && rounds < 1000000; ++rounds) {
            bool moved = false;
            if (sent_ < to_send_.size()) {
                const ssize_t n = ::send(peer_.get(), to_send_.data() + sent_, to_send_.size() - sent_, MSG_NOSIGNAL);
                if (n > 0) sent_ += static_cast<std::size_t>(n);
                moved = n > 0;
            }
            char in[65536];
            ssize_t got = 0;
            while (reading && (got = ::recv(peer_.get(), in, sizeof in, 0)) > 0) {
                received_ += static_cast<std::size_t>(got);
                moved = true;
            }
            moved = io_.poll() > 0 || moved;
            still = moved ? 0 : still + 1;
        }
    }

    static constexpr int kFrames = 100000;
    asio::io_context io_;
    std::shared_ptr<WorkQueue> pool_ = std::make_shared<WorkQueue>(WorkQueueSettings{});
    UniqueFd peer_;
    std::shared_ptr<AttachSocket> socket_;
    std::string to_send_;
    std::size_t sent_ = 0;
    std::size_t received_ = 0;
    int messages_ = 0;
    int refused_ = 0;
    std::size_t waiting_ = 0;
    std::size_t most_waiting_ = 0;
};

TEST_F(UnreadPeer, IsNotReadFromWhileItsAnswersWaitThenReadOnceItReads) {
    // Answered in full, its 100 000 frames would leave some 14 MB waiting.
    run_until_still(false);
    EXPECT_LE(most_waiting_, kWsReadPausedOver + 256) << "waiting for a peer that does not read";
    EXPECT_LT(messages_, kFrames);
    EXPECT_EQ(refused_, 0);
    // Once it reads, every frame is read and answered: nothing was lost.
    run_until_still(true);
    EXPECT_EQ(messages_, kFrames);
    EXPECT_EQ(refused_, 0);
    const std::size_t frame = 2 + 2 + write_ws_error_frame("AGENT-READ-ONLY",
                                                           "Read-only on this shared device: you can watch this "
                                                           "session, not type into it.")
                                          .size();
    EXPECT_EQ(received_, static_cast<std::size_t>(kFrames) * frame);
    EXPECT_LE(most_waiting_, kWsReadPausedOver + 256);
}


// A masked client frame of any length up to 65535.
std::string masked_frame(std::string_view payload) {
    std::string out{static_cast<char>(0x81)};
    if (payload.size() < 126) {
        out += static_cast<char>(0x80 | payload.size());
    } else {
        out += static_cast<char>(0x80 | 126);
        out += static_cast<char>(payload.size() >> 8);
        out += static_cast<char>(payload.size() & 0xFF);
    }
    const char mask[4] = {0x11, 0x22, 0x33, 0x44};
    out.append(mask, 4);
    for (std::size_t i = 0; i < payload.size(); ++i) out += static_cast<char>(payload[i] ^ mask[i % 4]);
    return out;
}

// Sockets of a member and of the owner over one context whose memory turns
// the test fills.
class CountedFrames : public ::testing::Test {
protected:
    struct Side {
        UniqueFd peer;
        std::shared_ptr<AttachSocket> socket;
        std::shared_ptr<std::atomic<int>> messages = std::make_shared<std::atomic<int>>(0);
    };

    void SetUp() override {
        for (Side* side : {&member_, &owner_}) {
            auto pair = testing::connect_small_buffer_peer(io_);
            ASSERT_TRUE(pair.peer);
            side->peer = std::move(pair.peer);
            auto connection = loopback_connection(std::move(pair.accepted), context_, pool_);
            connection->show_caller(side == &owner_ ? std::optional<std::string>("owner") : "reader-1",
                                    side == &owner_);
            side->socket = open_attach_socket(std::move(connection), {}, kWsReadPausedOver);
        }
        thread_ = std::jthread([this] { io_.run(); });
    }
    void TearDown() override {
        on_host([this] {
            member_.socket->close();
            owner_.socket->close();
        });
        member_.peer.reset();
        owner_.peer.reset();
        work_.reset();
        thread_.join();
    }

    void on_host(std::function<void()> task) { run_on(io_, std::move(task)); }

    // Keeps each message the side reads (with what it holds) until the test drops them.
    void read_on(Side& side) {
        on_host([this, &side] { keep_reading(side.socket, side.messages); });
    }
    void keep_reading(const std::shared_ptr<AttachSocket>& socket, const std::shared_ptr<std::atomic<int>>& count) {
        socket->read_message([this, socket, count](Result<WsMessage> message) {
            if (!message) return;
            if (!message->control) {
                kept_.push_back(std::move(*message));
                ++*count;
            }
            keep_reading(socket, count);
        });
    }

    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
    std::shared_ptr<WorkQueue> pool_ = std::make_shared<WorkQueue>(WorkQueueSettings{});
    std::shared_ptr<HostContext> context_ = std::make_shared<HostContext>(std::make_shared<DeviceGate>(GateSetup{}));
    Side member_;
    Side owner_;
    std::vector<WsMessage> kept_;  // on the host thread
    std::jthread thread_;
};

TEST_F(CountedFrames, AMembersFrameWaitsUnreadForItsMemoryTurnWhileTheOwnersGoOn) {
    const std::shared_ptr<MemoryTurns> turns = context_->memory_turns;
    // Another caller's work holds the whole budget.
    std::shared_ptr<MemoryHold> others;
    turns->take(WorkLane::caller("other"), turns->budget(), [&](std::shared_ptr<MemoryHold> hold) { others = hold; });
    ASSERT_TRUE(others);
    read_on(member_);
    read_on(owner_);
    std::string objects = "[";
    while (objects.size() + 4 < 60000) objects += "{},";
    objects += "{}]";
    const std::string frame = masked_frame(objects);
    std::jthread member_sends([&] { ::send(member_.peer.get(), frame.data(), frame.size(), MSG_NOSIGNAL); });
    const std::string typed = masked_frame(R"({"type":"input","data":"x"})");
    ASSERT_EQ(::send(owner_.peer.get(), typed.data(), typed.size(), MSG_NOSIGNAL), static_cast<ssize_t>(typed.size()));

    // The member's frame waits for its turn; the owner's is read at once.
    EXPECT_TRUE(testing::wait_until([&] { return turns->waiting() == 1; }));
    EXPECT_TRUE(testing::wait_until([&] { return *owner_.messages == 1; }));
    EXPECT_EQ(*member_.messages, 0);

    // Its bytes and the most its tree can hold are taken before it is read,
    // and held while its message is.
    others.reset();
    EXPECT_TRUE(testing::wait_until([&] { return *member_.messages == 1; }));
    EXPECT_GE(turns->held(), objects.size() * kJsonTreeMostPerByte);
    on_host([&] {
        ASSERT_EQ(kept_.size(), 2u);
        EXPECT_EQ(kept_.back().data, objects);
        kept_.clear();
    });
    EXPECT_EQ(turns->held(), 0u);
}
}  // namespace
}  // namespace telvoro::attach_socket_test
