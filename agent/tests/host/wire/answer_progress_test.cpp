// The minute an answer may go without progress, with the product's limit on a
// test clock: the test thread runs the host side's handlers itself, so what
// the host has sent, and at which time, is settled before the clock moves.

#include "host/wire/answer_progress.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "host/work_queue.h"

#include "host/wire/connection.h"
#include "host/wire/connection_socket.h"

namespace telvoro {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

constexpr std::size_t kBodyBytes = 4 * 1024 * 1024;

// The host's side of one loopback connection, whose buffers are kept small so
// an answer larger than them stalls while the client does not read.
class AnswerPair : public ::testing::Test {
protected:
    void SetUp() override {
        context_ = std::make_shared<HostContext>(nullptr);
        context_->clock = clock_;
        tcp::acceptor acceptor(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        client_.open(tcp::v4());
        client_.set_option(asio::socket_base::receive_buffer_size(4096));
        client_.connect(acceptor.local_endpoint());
        tcp::socket server = acceptor.accept();
        server.set_option(asio::socket_base::send_buffer_size(4096));
        server_fd_ = server.native_handle();
        auto connection = std::make_shared<HostConnection>(std::move(server), context_, pool_,
                                                           IpAddress::v4(127, 0, 0, 1), IpAddress::v4(127, 0, 0, 1),
                                                           nullptr);
        connection_ = connection;
        write_answer_parts(connection, "HTTP/1.1 200 OK\r\n\r\n", std::string(kBodyBytes, 'x'));
        settle_until_full();
    }

    // Runs the host's ready handlers until none is left.
    void settle() {
        while (io_.poll() > 0) {
        }
    }
    // Until the host's socket can take no more: its answer waits on the client.
    void settle_until_full() {
        for (;;) {
            settle();
            pollfd p{server_fd_, POLLOUT, 0};
            if (::poll(&p, 1, 0) == 0) break;
            ASSERT_TRUE(connection_alive());
        }
        settle();
    }
    std::size_t client_waiting() {
        int count = 0;
        ::ioctl(client_.native_handle(), FIONREAD, &count);
        return static_cast<std::size_t>(count);
    }
    // Takes what has arrived, then lets the host send until it waits on the client again.
    void client_takes() {
        std::string buffer(client_waiting(), '\0');
        received_ += ::recv(client_.native_handle(), buffer.data(), buffer.size(), 0);
        while (client_waiting() == 0) {
            settle();
            pollfd p{client_.native_handle(), POLLIN, 0};
            ::poll(&p, 1, 50);
        }
        settle_until_full();
    }
    bool connection_alive() const { return !connection_.expired(); }

    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
    std::shared_ptr<WorkQueue> pool_ = std::make_shared<WorkQueue>(WorkQueueSettings{});
    std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
    std::shared_ptr<HostContext> context_;
    tcp::socket client_{io_};
    int server_fd_ = -1;
    std::weak_ptr<HostConnection> connection_;
    std::size_t received_ = 0;
};

TEST_F(AnswerPair, AnAnswerThePeerStopsTakingEndsAtTheMinuteNotBefore) {
    clock_->advance(kAnswerStallLimit - 1ms);
    settle();
    EXPECT_TRUE(connection_alive());

    clock_->advance(1ms);
    settle();
    ASSERT_FALSE(connection_alive());
    // Reset, not finished: the client never gets the whole answer.
    std::string buffer(65536, '\0');
    ssize_t got = 0;
    while ((got = ::recv(client_.native_handle(), buffer.data(), buffer.size(), 0)) > 0) received_ += got;
    EXPECT_EQ(got, -1);
    EXPECT_EQ(errno, ECONNRESET);
    EXPECT_LT(received_, kBodyBytes);
}

TEST_F(AnswerPair, AReaderThatKeepsTakingBytesIsServedToTheEndHoweverLongItTakes) {
    // Three minutes in all, never a minute without a byte.
    for (int i = 0; i < 3; ++i) {
        clock_->advance(59s);
        settle();
        ASSERT_TRUE(connection_alive()) << i;
        client_takes();
    }
    clock_->advance(59s);
    settle();
    ASSERT_TRUE(connection_alive());
    std::string buffer(65536, '\0');
    for (;;) {
        settle();
        pollfd p{client_.native_handle(), POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        const ssize_t got = ::recv(client_.native_handle(), buffer.data(), buffer.size(), 0);
        if (got <= 0) break;
        received_ += static_cast<std::size_t>(got);
    }
    EXPECT_EQ(received_, kBodyBytes + std::string("HTTP/1.1 200 OK\r\n\r\n").size());
}

}  // namespace
}  // namespace telvoro
