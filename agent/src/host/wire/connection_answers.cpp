#include "host/wire/connection_socket.h"

#include <algorithm>
#include <array>
#include <utility>

#include <boost/asio/write.hpp>

#include "base/clock_timer.h"

#include "host/memory/memory_backstop.h"
#include "host/wire/answer_progress.h"
#include "host/wire/answers.h"

namespace telvoro {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// What the peer still sends after the answer is read and dropped, up to the
// largest request and for a short while, before the socket closes: closing
// with unread bytes resets the connection, and the reset can destroy the
// answer before the peer has read it (an early 413 or 400 while it uploads).
constexpr std::size_t kDrainBytes = kMaxUploadBodyBytes + kMaxHeadBytes;
constexpr auto kDrainTime = std::chrono::seconds(2);

struct DrainTask {
    explicit DrainTask(std::shared_ptr<HostConnection> conn)
        : connection(std::move(conn)), timer(connection->socket.get_executor(), connection->context->clock) {}

    std::shared_ptr<HostConnection> connection;
    ClockTimer timer;
    std::array<char, kBodyReadSize> buffer{};
    std::size_t left = kDrainBytes;
};

void drain_next(const std::shared_ptr<DrainTask>& task) {
    task->connection->socket.async_read_some(
        asio::buffer(task->buffer.data(), std::min(task->buffer.size(), task->left)),
        [task](const error_code& ec, std::size_t count) {
            task->left -= std::min(task->left, count);
            // The peer's end, an error, the bound or the timer: the last reference goes and the socket closes.
            if (ec || count == 0 || task->left == 0) {
                task->timer.cancel();
                return;
            }
            drain_next(task);
        });
}

}  // namespace

void drain_before_close(const std::shared_ptr<HostConnection>& connection) {
    // Past the descriptor bound the socket goes now, undrained.
    if (!connection->may_drain()) return connection->close_now();
    auto task = std::make_shared<DrainTask>(connection);
    task->timer.expires_after(kDrainTime);
    task->timer.async_wait([task](const error_code& ec) {
        if (ec) return;
        error_code ignored;
        task->connection->socket.cancel(ignored);
    });
    drain_next(task);
}

void write_answer_bytes(const std::shared_ptr<HostConnection>& connection, std::string bytes,
                        std::function<void()> done) {
    write_answer_parts(connection, std::move(bytes), std::string(), std::move(done));
}

void write_answer_parts(const std::shared_ptr<HostConnection>& connection, std::string head, std::string body,
                        std::function<void()> done) {
    struct Parts {
        std::string head;
        std::string body;
    };
    auto owned = std::make_shared<Parts>(Parts{std::move(head), std::move(body)});
    const std::array<asio::const_buffer, 2> buffers = {asio::buffer(owned->head), asio::buffer(owned->body)};
    auto watch = watch_answer(connection);
    async_write_watched(connection->socket, buffers, watch,
                        [connection, owned, watch, done = std::move(done)](const error_code&, std::size_t) mutable {
                            watch->stop();
                            // A peer that took nothing for the limit is let go at once, undrained.
                            const bool stalled = watch->stalled();
                            error_code ignored;
                            if (!stalled) connection->socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
                            const std::size_t sent = owned->head.size() + owned->body.size();
                            owned.reset();
                            // A large answer leaves its pages with the allocator; they go
                            // back so the agent returns near its idle size.
                            if (sent >= kLargeAnswerBytes) give_back_free_heap();
                            if (done) done();
                            if (!stalled) drain_before_close(connection);
                        });
}

void write_json_response(const std::shared_ptr<HostConnection>& connection, int code, const Json& value,
                         std::function<void()> done) {
    write_answer_bytes(connection, json_response_text(code, value), std::move(done));
}

void write_json_text_response(const std::shared_ptr<HostConnection>& connection, int code, std::string body,
                              std::function<void()> done) {
    std::string head = json_response_head(code, body.size());
    write_answer_parts(connection, std::move(head), std::move(body), std::move(done));
}

}  // namespace telvoro
