/*
 * Sends an answer whose body is made in pieces, without holding a large body in memory as a whole.
 * write_answer_pieces first runs the maker to learn the length; a small body goes out from that
 * making, a larger one is made again by start_sending and then goes round write_window,
 * after_window and send_next. write_answer_from_memory knows the length, so it skips the sizing
 * and makes its windows on the calling thread. Both share a PiecesTask, and finish releases it and
 * runs the caller's `done`.
 */
#include "host/wire/answer_stream.h"

#include <array>
#include <utility>

#include <boost/asio/write.hpp>

#include "core/log.h"
#include "host/memory/memory_backstop.h"
#include "host/wire/answer_progress.h"
#include "host/wire/answers.h"
#include "host/wire/connection_socket.h"

namespace telvoro {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// The state of one answer, kept alive by the handlers that hold it. Pool steps and host-thread
// handlers take turns with it: each starts when the other has ended, so it has no lock.
struct PiecesTask {
    std::shared_ptr<HostConnection> connection;
    AnswerHead head_of;
    BodyMaker maker;
    std::shared_ptr<MemoryHold> hold;
    std::function<void()> done;
    BodyPieces pieces;
    std::string window;
    std::size_t length = 0;   // the body's size, from the first making
    std::size_t written = 0;  // body bytes sent
    bool kept = true;         // the first making is still whole in `window`
    std::size_t keep_limit = kAnswerKeptBytes;
    bool more = true;
    bool from_memory = false;  // windows made here, not on the pool
    std::shared_ptr<AnswerProgress> watch;
};

// One window of the body: until `want` more bytes or the end.
void make_window(PiecesTask& task, std::size_t want) {
    // The window may already hold the kept start of the body, so just what this call adds counts
    // towards `want`. After a piece of 60000 bytes, a `want` of 65536 asks for 5536 more.
    const std::size_t start = task.window.size();
    while (task.more && task.window.size() - start < want) {
        task.more = task.pieces(task.window, want - (task.window.size() - start));
    }
}

// `done` is taken out first and called last, when the pieces, the window and the memory hold are
// gone, so what it starts does not find them still held. `watch` is null when the answer ends
// before start_sending, as a body sent whole does.
void finish(const std::shared_ptr<PiecesTask>& task) {
    if (task->watch) task->watch->stop();
    const bool large = task->length >= kLargeAnswerBytes;
    auto done = std::move(task->done);
    task->pieces = nullptr;
    task->window = std::string();
    task->hold.reset();
    if (large) give_back_free_heap();
    if (done) done();
}

// The head is out and the body cannot be completed as announced: the caller
// must not take what it got for the whole answer.
void cut_off(const std::shared_ptr<PiecesTask>& task) {
    // With a linger time of zero, closing drops the unsent bytes and resets the connection instead
    // of ending the stream in order.
    error_code ignored;
    task->connection->socket.set_option(asio::socket_base::linger(true, 0), ignored);
    task->connection->close_now();
    finish(task);
}

void send_next(const std::shared_ptr<PiecesTask>& task);

void changed_while_sent(const std::shared_ptr<PiecesTask>& task) {
    log_warn("agent host: an answer came out at another length than announced ({} bytes); the connection is reset",
             task->length);
    cut_off(task);
}

void after_window(const std::shared_ptr<PiecesTask>& task) {
    if (task->watch->stalled()) return finish(task);
    if (task->more) return send_next(task);
    // A body that came out too long was caught by write_window, so this finds one that ended
    // short.
    if (task->written != task->length) return changed_while_sent(task);
    error_code ignored;
    // Just the sending side ends: the peer sees the end of the body, and what it still sends can
    // be drained. Closing with unread input could reset the connection and lose the answer's tail.
    task->connection->socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    const auto connection = task->connection;
    finish(task);
    drain_before_close(connection);
}

void write_window(const std::shared_ptr<PiecesTask>& task, std::string head) {
    // Never more than the head announced.
    const bool over = task->written + task->window.size() > task->length;
    // With 100 bytes announced, 90 sent and a window of 30, 10 go out and the connection is reset
    // afterwards.
    if (over) task->window.resize(task->length - task->written);
    // The handler holds these strings, since the write uses their memory until it completes. The
    // views are taken after the moves, because a short string's bytes move with the object.
    auto buffers = std::make_shared<std::array<std::string, 2>>();
    (*buffers)[0] = std::move(head);
    (*buffers)[1] = std::move(task->window);
    task->window.clear();
    const std::array<asio::const_buffer, 2> out = {asio::buffer((*buffers)[0]), asio::buffer((*buffers)[1])};
    async_write_watched(task->connection->socket, out, task->watch,
                        [task, buffers, over](const error_code& ec, std::size_t) {
                            task->written += (*buffers)[1].size();
                            // Asked before `ec`: a stall cancels the write and so shows up as an
                            // error too, but the watch has then set the reset itself.
                            if (task->watch->stalled()) return finish(task);
                            if (ec) return cut_off(task);
                            if (over) return changed_while_sent(task);
                            after_window(task);
                        });
}

// A window made on this thread; false when making it failed.
bool make_window_here(PiecesTask& task) {
    // An exception must not leave this function, as it would go up through the host thread's
    // handlers.
    try {
        make_window(task, kAnswerWindowBytes);
        return true;
    } catch (...) {
        return false;
    }
}

void send_next(const std::shared_ptr<PiecesTask>& task) {
    if (task->from_memory) {
        if (!make_window_here(*task)) return cut_off(task);
        return write_window(task, {});
    }
    post_blocking(
        *task->connection, [task] { make_window(*task, kAnswerWindowBytes); },
        [task](bool failed) {
            if (failed) return cut_off(task);
            write_window(task, {});
        });
}

void start_sending(const std::shared_ptr<PiecesTask>& task) {
    // The watch starts after the sizing, so the time the first making took does not count against
    // the peer.
    task->watch = watch_answer(task->connection);
    std::string head = task->head_of(task->length);
    post_blocking(
        *task->connection,
        [task] {
            // The pieces of the first making are used up, so the maker is asked for new ones that
            // begin at the body's start.
            task->pieces = task->maker();
            task->more = true;
            make_window(*task, kAnswerWindowBytes);
        },
        [task, head = std::move(head)](bool failed) mutable {
            if (failed) return cut_off(task);
            write_window(task, std::move(head));
        });
}

}  // namespace

void write_answer_from_memory(const std::shared_ptr<HostConnection>& connection, AnswerHead head_of,
                              std::size_t length, BodyMaker maker, std::function<void()> done) {
    auto task = std::make_shared<PiecesTask>();
    task->connection = connection;
    task->done = std::move(done);
    task->from_memory = true;
    task->kept = false;
    task->length = length;
    task->watch = watch_answer(connection);
    try {
        task->pieces = maker();
    } catch (...) {
        // No part of the answer has gone out yet, so the caller can still get a whole failure
        // answer.
        answer_failed_work(connection);
        return finish(task);
    }
    if (!make_window_here(*task)) return cut_off(task);
    write_window(task, head_of(length));
}

void write_json_from_memory(const std::shared_ptr<HostConnection>& connection, int status, std::size_t length,
                            BodyMaker maker, std::function<void()> done) {
    write_answer_from_memory(
        connection, [status](std::size_t body_length) { return json_response_head(status, body_length); }, length,
        std::move(maker), std::move(done));
}

void write_json_pieces(const std::shared_ptr<HostConnection>& connection, int status, BodyMaker maker,
                       std::shared_ptr<MemoryHold> hold, std::function<void()> done) {
    write_answer_pieces(
        connection, [status](std::size_t length) { return json_response_head(status, length); }, std::move(maker),
        std::move(hold), std::move(done));
}

void write_answer_pieces(const std::shared_ptr<HostConnection>& connection, AnswerHead head_of, BodyMaker maker,
                         std::shared_ptr<MemoryHold> hold, std::function<void()> done) {
    auto task = std::make_shared<PiecesTask>();
    task->connection = connection;
    task->head_of = std::move(head_of);
    if (connection->work_lane().ahead()) task->keep_limit = kOwnerAnswerKeptBytes;
    task->maker = std::move(maker);
    task->hold = std::move(hold);
    task->done = std::move(done);
    // First making: the size, and the whole body when it is small.
    post_blocking_steps(
        *connection,
        [task] {
            if (!task->pieces) task->pieces = task->maker();
            // While the body is kept, the window grows from step to step, so only the difference
            // is added: from 65536 to 131072 adds 65536.
            const std::size_t before = task->window.size();
            make_window(*task, kAnswerWindowBytes);
            task->length += task->window.size() - before;
            // With a limit of 262144 and windows of exactly 65536, four are kept; the fifth passes
            // the limit and the text is dropped. Later windows are counted and thrown away.
            if (task->kept && task->window.size() > task->keep_limit) task->kept = false;
            if (!task->kept) task->window = std::string();
            return task->more;
        },
        [task](bool failed) {
            if (failed) {
                task->window = std::string();
                answer_failed_work(task->connection);
                return finish(task);
            }
            task->pieces = nullptr;
            if (task->kept) {
                std::string body = std::move(task->window);
                std::string head = task->head_of(body.size());
                write_answer_parts(task->connection, std::move(head), std::move(body), [task] { finish(task); });
                return;
            }
            start_sending(task);
        });
}

}  // namespace telvoro
