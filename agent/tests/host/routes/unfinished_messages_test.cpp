// Messages of many frames on the attach WebSocket, from callers without
// Owner access: what a message being gathered holds in the memory turns, and
// how long its peer may take to finish it, on the test's clock.

#include <sys/socket.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/json_tree_cost.h"
#include "fakes/small_buffer_peer.h"
#include "fakes/wait_until.h"
#include "host/memory/memory_turns.h"
#include "host/routes/attach_socket_fixture.h"
#include "host/routes/router_websocket.h"

namespace telvoro::unfinished_messages_test {
namespace {

namespace asio = boost::asio;
using testing::masked_client_frame;

constexpr std::uint8_t kText = 1;
constexpr std::uint8_t kContinuation = 0;
constexpr std::uint8_t kPing = 9;

// A text message begun and never finished: its first frame and `frames`
// one-byte continuations, none with FIN, then a ping (seen once every frame
// before it was read).
std::string unfinished_message(int frames) {
    std::string out = masked_client_frame(kText, "[", false);
    for (int n = 0; n < frames; ++n) out += masked_client_frame(kContinuation, "{", false);
    return out + masked_client_frame(kPing, "");
}

// `text` in frames of `piece` bytes, the last with FIN.
std::string message_in_pieces(std::string_view text, std::size_t piece) {
    std::string out;
    for (std::size_t at = 0; at < text.size(); at += piece) {
        const bool last = at + piece >= text.size();
        out += masked_client_frame(at == 0 ? kText : kContinuation, text.substr(at, piece), last);
    }
    return out;
}

class UnfinishedMessages : public ::testing::Test {
protected:
    struct Side {
        UniqueFd peer;
        std::shared_ptr<AttachSocket> socket;
        std::atomic<int> messages{0};
        std::atomic<int> controls{0};
        std::atomic<bool> ended{false};
    };

    void TearDown() override {
        on_host([this] {
            for (auto& side : sides_) side->socket->close();
            kept_.clear();
        });
        for (auto& side : sides_) side->peer.reset();
        work_.reset();
        thread_.join();
    }

    // The memory turns' budget, then the sides: one per member account.
    void start(std::size_t budget, int members) {
        context_->clock = clock_;
        context_->memory_turns = std::make_shared<MemoryTurns>(budget);
        for (int n = 0; n < members; ++n) {
            auto pair = testing::connect_small_buffer_peer(io_);
            ASSERT_TRUE(pair.peer);
            auto side = std::make_shared<Side>();
            side->peer = std::move(pair.peer);
            auto connection = testing::loopback_connection(std::move(pair.accepted), context_, pool_);
            connection->show_caller("reader-" + std::to_string(n), false);
            side->socket = open_attach_socket(std::move(connection), {}, kWsReadPausedOver);
            sides_.push_back(side);
        }
        thread_ = std::jthread([this] { io_.run(); });
        on_host([this] {
            for (auto& side : sides_) keep_reading(side);
        });
    }

    // Keeps each message read (with what it holds) until the test ends.
    void keep_reading(const std::shared_ptr<Side>& side) {
        side->socket->read_message([this, side](Result<WsMessage> message) {
            if (!message) {
                side->ended = true;
                return;
            }
            if (message->control) {
                ++side->controls;
            } else {
                kept_.push_back(std::move(*message));
                ++side->messages;
            }
            keep_reading(side);
        });
    }

    void sends(Side& side, const std::string& bytes) {
        ASSERT_EQ(::send(side.peer.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }

    void on_host(std::function<void()> task) { testing::run_on(io_, std::move(task)); }
    std::size_t held() const { return context_->memory_turns->held(); }

    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
    std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
    std::shared_ptr<WorkQueue> pool_ = std::make_shared<WorkQueue>(WorkQueueSettings{});
    std::shared_ptr<HostContext> context_ = std::make_shared<HostContext>(std::make_shared<DeviceGate>(GateSetup{}));
    std::vector<std::shared_ptr<Side>> sides_;
    std::vector<WsMessage> kept_;  // on the host thread
    std::jthread thread_;
};

TEST_F(UnfinishedMessages, HoldTheirBytesAndAreEndedAtTheirTimeLimit) {
    start(kOthersAnswerMemory, 1);
    Side& member = *sides_[0];
    sends(member, unfinished_message(30000));
    ASSERT_TRUE(testing::wait_until([&] { return member.controls == 1; }));
    // Its bytes with room to grow; a tree's worth per frame would be 8 MB.
    EXPECT_GT(held(), 30000u);
    EXPECT_LE(held(), 2 * kMaxWsMessageBytes);

    // Given as long as a request's head and body, not longer.
    const auto limit = WsCloseTimes{}.unfinished;
    clock_->advance(limit - std::chrono::milliseconds(1));
    sends(member, masked_client_frame(kPing, ""));
    ASSERT_TRUE(testing::wait_until([&] { return member.controls == 2 || member.ended; }));
    EXPECT_FALSE(member.ended);
    clock_->advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(testing::wait_until([&] { return member.ended.load(); }));
    EXPECT_EQ(held(), 0u);
    std::string in;
    char piece[4096];
    ssize_t n;
    while ((n = ::recv(member.peer.get(), piece, sizeof piece, 0)) > 0) in.append(piece, static_cast<std::size_t>(n));
    EXPECT_TRUE(in.ends_with(std::string("\x88\x02\x03\xf0", 4))) << "no close 1008 at the end";
    EXPECT_EQ(member.messages, 0);
}

TEST_F(UnfinishedMessages, TheTimeAFrameWaitsForItsMemoryTurnIsNotTheirs) {
    start(1u << 20, 1);
    Side& member = *sides_[0];
    std::shared_ptr<MemoryHold> others;
    context_->memory_turns->take(WorkLane::caller("other"), 1u << 20,
                                 [&](std::shared_ptr<MemoryHold> hold) { others = std::move(hold); });
    ASSERT_TRUE(others);
    sends(member, masked_client_frame(kText, "[", false));
    ASSERT_TRUE(testing::wait_until([&] { return context_->memory_turns->waiting() == 1; }));
    const auto limit = WsCloseTimes{}.unfinished;
    clock_->advance(limit);
    others.reset();
    sends(member, masked_client_frame(kPing, ""));
    ASSERT_TRUE(testing::wait_until([&] { return member.controls == 1 || member.ended; }));
    EXPECT_FALSE(member.ended);
    // Its own time runs from when its frame was read on.
    clock_->advance(limit);
    EXPECT_TRUE(testing::wait_until([&] { return member.ended.load(); }));
    EXPECT_EQ(held(), 0u);
}

TEST_F(UnfinishedMessages, AnotherMembersMessageIsReadWhileTheyWait) {
    // Three members' unfinished messages, each 20 000 frames long, in turns
    // of 8 MiB: counted per frame as a message's tree, they would hold it all.
    start(8u << 20, 4);
    for (int n = 0; n < 3; ++n) sends(*sides_[n], unfinished_message(20000));
    const bool all_read = testing::wait_until(
        [&] { return sides_[0]->controls == 1 && sides_[1]->controls == 1 && sides_[2]->controls == 1; });
    EXPECT_TRUE(all_read) << "the unfinished messages hold " << held();
    sends(*sides_[3], masked_client_frame(kText, R"({"type":"attach","sessionId":"s"})"));
    EXPECT_TRUE(testing::wait_until([&] { return sides_[3]->messages == 1; }));
    EXPECT_LE(held(), 3 * 2 * kMaxWsMessageBytes + (2u << 10));
}

TEST_F(UnfinishedMessages, AMessageInContinuationFramesArrivesWholeItsTreeTakenOnce) {
    start(kOthersAnswerMemory, 1);
    Side& member = *sides_[0];
    std::string objects = "[";
    while (objects.size() + 4 < 60000) objects += "{},";
    objects += "{}]";
    sends(member, message_in_pieces(objects, 10));
    ASSERT_TRUE(testing::wait_until([&] { return member.messages == 1; }));
    EXPECT_GE(held(), objects.size() * kJsonTreeMostPerByte);
    EXPECT_LE(held(), objects.size() * kJsonTreeMostPerByte + 2 * kMaxWsMessageBytes + 256);
    on_host([&] {
        ASSERT_EQ(kept_.size(), 1u);
        EXPECT_EQ(kept_[0].data, objects);
        kept_.clear();
    });
    EXPECT_EQ(held(), 0u);
    // Finished, it is not ended at the limit.
    clock_->advance(WsCloseTimes{}.unfinished);
    sends(member, masked_client_frame(kPing, ""));
    EXPECT_TRUE(testing::wait_until([&] { return member.controls == 1; }));
    EXPECT_FALSE(member.ended);
}

}  // namespace
}  // namespace telvoro::unfinished_messages_test
