#include "host/routes/router_websocket.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include "base/clock.h"
#include "base/clock_timer.h"
#include "base/json_tree_cost.h"
#include "host/memory/memory_turns.h"
#include "host/routes/ws_frames.h"
#include "host/wire/connection_socket.h"
#include "platform/socket_state.h"

namespace telvoro {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

using namespace ws_frames;

// Frames gathered into one write.
constexpr std::size_t kGatherFrames = 64;
constexpr std::size_t kGatherBytes = 256 * 1024;

// Unsent bytes the kernel takes from us: little, so that a ping or pong put
// ahead of the queue is not stuck behind megabytes the kernel took first.
constexpr int kKernelUnsentBytes = 128 * 1024;

// The keep-alive ping: no payload.
constexpr std::array<char, 2> kPingFrame = {static_cast<char>(0x80 | Ping), 0};

// The least a message being gathered takes at a time: a message of many small
// frames takes a few holds, not one per frame.
constexpr std::size_t kLeastMessageRoom = 4096;

// The tree a whole message of `length` bytes may become, at the most a JSON
// text of that length builds.
std::size_t message_tree_memory(std::size_t length) { return length * kJsonTreeMostPerByte + 256; }

// Every way the socket ends goes through `begin_close` (a close frame queued
// and a deadline armed) to `release` (the socket closed, every waiting reader
// and writer told); once the last completion has run the connection is
// dropped and its slot given back.
class ServerWebSocket final : public AttachSocket, public std::enable_shared_from_this<ServerWebSocket> {
public:
    ServerWebSocket(std::shared_ptr<HostConnection> connection, WsCloseTimes close_times, std::size_t read_paused_over)
        : connection_(std::move(connection)),
          close_times_(close_times),
          read_paused_over_(read_paused_over),
          deadline_(connection_->socket.get_executor(), connection_->context->clock),
          unfinished_(connection_->socket.get_executor(), connection_->context->clock) {
        // Without it the send buffer grows to megabytes for a slow reader; a
        // socket that refuses the option just keeps the larger buffer.
        (void)::setsockopt(connection_->socket.native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &kKernelUnsentBytes,
                           sizeof kKernelUnsentBytes);
    }

    void read_message(std::function<void(Result<WsMessage>)> done) override {
        if (ended_) {
            asio::post(connection_->socket.get_executor(), [done = std::move(done)] { done(fail("closed")); });
            return;
        }
        reader_ = std::move(done);
        // Not parsed in place: a reader that asks again from its callback
        // must not nest one call per buffered message.
        asio::post(connection_->socket.get_executor(), [self = shared_from_this()] { self->pump(); });
    }

    void write_text(std::string text, std::function<void(bool)> done) override {
        const Metered metered(meter_);
        const bool too_much = queued_bytes_ + text.size() > kMaxWsQueuedBytes;
        if (close_queued_ || text.size() > kMaxWsMessageBytes || too_much) {
            if (done) asio::post(connection_->socket.get_executor(), [done = std::move(done)] { done(false); });
            // Nothing more is queued for a peer that lets this much wait unread;
            // the close lets the connection go within the close times.
            if (too_much) begin_close(close_payload(kClosePolicy));
            return;
        }
        enqueue(frame_bytes(Text, text), std::move(done));
    }

    // Ahead of the queue, as a pong is: behind megabytes of output a slow
    // reader's answer would come too late. One ping waits at most.
    void ping() override {
        if (close_queued_) return;
        ping_due_ = true;
        if (!writing_) write_next();
    }

    void close() override { begin_close(close_payload(kCloseNormal)); }

    void let_go() override {
        if (owners()) return close();
        if (released_) return;
        reset_on_release_ = true;
        release();
    }

    void meter_writing(std::function<void(std::chrono::nanoseconds)> spent) override {
        meter_ = spent ? std::make_shared<const Meter>(std::move(spent)) : nullptr;
    }

private:
    using Meter = std::function<void(std::chrono::nanoseconds)>;

    // Tells the meter, if any, the processor time taken while it lives.
    class Metered {
    public:
        explicit Metered(std::shared_ptr<const Meter> meter)
            : meter_(std::move(meter)), began_(meter_ ? thread_cpu_time() : std::chrono::nanoseconds(0)) {}
        Metered(const Metered&) = delete;
        Metered& operator=(const Metered&) = delete;
        ~Metered() {
            if (meter_) (*meter_)(thread_cpu_time() - began_);
        }

    private:
        const std::shared_ptr<const Meter> meter_;
        const std::chrono::nanoseconds began_;
    };

    struct Outgoing {
        std::string bytes;
        std::function<void(bool)> done;
        bool closing = false;
    };

    void enqueue(std::string bytes, std::function<void(bool)> done, bool closing = false) {
        queued_bytes_ += bytes.size();
        queue_.push_back(Outgoing{std::move(bytes), std::move(done), closing});
        if (!writing_) write_next();
    }

    // A pong goes out ahead of the queued messages (between whole frames), and
    // only the latest ping is answered: a peer that pings and does not read
    // cannot pile pongs up.
    void answer_ping(std::string payload) {
        pong_ = std::move(payload);
        if (!writing_) write_next();
    }

    // Writes the control frames due and the queue's front frames in one go.
    void write_next() {
        if (released_ || writing_) return;
        gathered_.clear();
        if (pong_) {
            pong_out_ = frame_bytes(Pong, *pong_);
            pong_.reset();
            gathered_.push_back(asio::buffer(pong_out_));
        }
        if (std::exchange(ping_due_, false)) gathered_.push_back(asio::buffer(kPingFrame));
        std::size_t bytes = 0;
        in_flight_ = 0;
        for (const Outgoing& out : queue_) {
            if (in_flight_ == kGatherFrames || (in_flight_ > 0 && bytes + out.bytes.size() > kGatherBytes)) break;
            gathered_.push_back(asio::buffer(out.bytes));
            bytes += out.bytes.size();
            ++in_flight_;
            if (out.closing) break;
        }
        if (gathered_.empty()) return;
        writing_ = true;
        auto self = shared_from_this();
        asio::async_write(connection_->socket, gathered_,
                          [self](const error_code& ec, std::size_t) { self->written(!ec); });
    }

    void written(bool ok) {
        const Metered metered(meter_);
        const bool was_paused = read_paused();
        writing_ = false;
        pong_out_.clear();
        bool closing = false;
        for (std::size_t n = std::exchange(in_flight_, 0); n > 0 && !queue_.empty(); --n) {
            Outgoing sent = std::move(queue_.front());
            queue_.pop_front();
            queued_bytes_ -= sent.bytes.size();
            closing = closing || sent.closing;
            if (sent.done) sent.done(ok && !released_);
        }
        if (released_) return;
        if (!ok) return release();
        if (closing) return linger();
        // The peer took enough: what it sent is read again.
        if (was_paused && !read_paused() && reader_) {
            asio::post(connection_->socket.get_executor(), [self = shared_from_this()] { self->pump(); });
        }
        write_next();
    }

    [[nodiscard]] bool read_paused() const { return queued_bytes_ > read_paused_over_; }

    // A message for the user: handed on, or held while too much waits for
    // the peer (and behind messages held before it).
    void deliver_message(WsMessage message) {
        if (!read_paused() && held_.empty()) return deliver(std::move(message));
        held_bytes_ += held_cost(message);
        held_.push_back(std::move(message));
    }

    // An empty message costs its place too.
    static std::size_t held_cost(const WsMessage& message) { return message.data.size() + 64; }

    // Queues the close frame (once) behind what is queued; nothing more is
    // read for the user, and the connection ends by the deadline at the latest.
    void begin_close(std::string payload) {
        if (close_queued_ || released_) return;
        close_queued_ = true;
        stop_reading();
        drop_message();
        enqueue(frame_bytes(Close, payload), {}, true);
        arm(close_times_.flush);
    }

    // A message being gathered is never delivered once the socket closes:
    // what it holds goes at once, not when the connection does.
    void drop_message() {
        stop_watch();
        message_ = std::string();
        message_memory_.clear();
        frame_hold_.reset();
        message_room_ = 0;
        in_message_ = false;
    }

    // No more messages for the user; a reader still waiting learns it.
    void stop_reading() {
        ended_ = true;
        asio::post(connection_->socket.get_executor(), [self = shared_from_this()] { self->deliver(fail("closed")); });
    }

    void arm(std::chrono::steady_clock::duration after) {
        deadline_.expires_after(after);
        deadline_.async_wait([self = shared_from_this()](const error_code& ec) {
            if (!ec) self->release();
        });
    }

    // The close frame is out: no more sending; wait a little for the peer's
    // close (or its end), then let the connection go.
    void linger() {
        error_code ignored;
        connection_->socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
        lingering_ = true;
        arm(close_times_.linger);
        if (!reading_) read_more();
    }

    [[nodiscard]] bool owners() const { return connection_->work_lane().ahead(); }

    // Bytes the kernel still holds for the peer.
    [[nodiscard]] bool kernel_unsent() const {
        return unsent_bytes(connection_->socket.native_handle()).value_or(0) > 0;
    }

    void release() {
        if (released_) return;
        released_ = true;
        close_queued_ = true;  // nothing more is sent
        ended_ = true;
        deadline_.cancel();
        drop_message();
        error_code ignored;
        // A caller without Owner access whose bytes cannot go is reset: a
        // plain close would leave the end queued behind them, unseen by a peer
        // that does not read and held by the kernel meanwhile.
        if (!owners() && (reset_on_release_ || !queue_.empty() || kernel_unsent())) {
            connection_->socket.set_option(asio::socket_base::linger(true, 0), ignored);
        }
        connection_->socket.close(ignored);
        // The frames being written stay until their write completes (aborted now).
        const std::size_t keep = writing_ ? in_flight_ : 0;
        pong_.reset();
        ping_due_ = false;
        held_.clear();
        held_bytes_ = 0;
        while (queue_.size() > keep) {
            Outgoing left = std::move(queue_.back());
            queue_.pop_back();
            queued_bytes_ -= left.bytes.size();
            if (left.done) left.done(false);
        }
        deliver(fail("closed"));
    }

    void deliver(Result<WsMessage> result) {
        if (!reader_) return;
        auto reader = std::move(reader_);
        reader_ = nullptr;
        reader(std::move(result));
    }

    void refuse(std::uint16_t code) {
        begin_close(close_payload(code));
        deliver(fail(code == kCloseTooBig ? "message too big" : "protocol error"));
    }

    // Parses what has arrived for the waiting reader, reading more when needed.
    void pump() {
        while (reader_ && !ended_) {
            if (!held_.empty() && !read_paused()) {
                held_bytes_ -= held_cost(held_.front());
                WsMessage message = std::move(held_.front());
                held_.pop_front();
                deliver(std::move(message));
                continue;
            }
            // Nothing more is taken from a peer that lets its answers wait
            // unread; `written` reads on once it took them.
            if (held_bytes_ >= kWsHeldMessageBytes) return;
            // The peer's close waits behind its messages held before it.
            if (!held_.empty() && !in_.empty() && (static_cast<std::uint8_t>(in_[0]) & 0x0F) == Close) return;
            if (!frame_counted()) return;
            Parsed parsed = parse_frame(in_);
            if (parsed.refuse != 0) return refuse(parsed.refuse);
            if (!parsed.frame) {
                if (!reading_) read_more();
                return;
            }
            handle(std::move(*parsed.frame));
        }
        if (reader_ && ended_) deliver(fail("closed"));
    }

    // A caller without Owner access takes what the data frame at the front
    // adds to its message from its memory turn before the frame is read on:
    // room for the message's bytes with this frame's (doubling, so many small
    // frames take few holds), and with the last frame the tree the whole
    // message may become, once. False while that is still to come (nothing
    // more is read meanwhile).
    bool frame_counted() {
        const auto head = data_frame_head(in_);
        if (!head) {
            if (!reading_) read_more();
            return false;
        }
        if (head->data && !unfinished_left_) watch_message();
        if (frame_hold_ || !head->data || connection_->work_lane().ahead()) return true;
        if (taking_) return false;
        const std::size_t message = (head->starts ? 0 : message_.size()) + head->length;
        const std::size_t room = message + head->length;  // the frame itself, while it is read
        std::size_t grow = 0;
        if (room > message_room_) {
            grow = std::max({room, 2 * message_room_, kLeastMessageRoom}) - message_room_;
        }
        const std::size_t bytes = grow + (head->fin ? message_tree_memory(message) : 0);
        if (bytes == 0) return true;
        taking_ = true;
        pause_watch();
        auto home = connection_->socket.get_executor();
        connection_->context->memory_turns->take(
            connection_->work_lane(), bytes,
            [weak = weak_from_this(), home, grow](std::shared_ptr<MemoryHold> hold) {
                asio::post(home, [weak, hold = std::move(hold), grow]() mutable {
                    const auto self = weak.lock();
                    if (!self || self->ended_) return;
                    self->taking_ = false;
                    self->message_room_ += grow;
                    self->frame_hold_ = std::move(hold);
                    self->resume_watch();
                    self->pump();
                });
            });
        return false;
    }

    // A message begun must be finished within `close_times_.unfinished`; the
    // time its frames wait for their memory turn is the host's, not counted.
    void watch_message() {
        unfinished_left_ = close_times_.unfinished;
        resume_watch();
    }
    void resume_watch() {
        if (!unfinished_left_) return;
        watch_since_ = unfinished_.clock().now();
        unfinished_.expires_after(*unfinished_left_);
        unfinished_.async_wait([weak = weak_from_this()](const error_code& ec) {
            const auto self = weak.lock();
            if (!ec && self) self->end_unfinished();
        });
    }
    void pause_watch() {
        if (!unfinished_left_) return;
        const auto spent = unfinished_.clock().now() - watch_since_;
        *unfinished_left_ -= std::min<std::chrono::steady_clock::duration>(spent, *unfinished_left_);
        unfinished_.cancel();
    }
    void stop_watch() {
        unfinished_left_.reset();
        unfinished_.cancel();
    }

    void end_unfinished() {
        unfinished_left_.reset();
        begin_close(close_payload(kClosePolicy));
        deliver(fail("message not finished"));
    }

    void handle(Frame frame) {
        if (frame_hold_ && frame.opcode != Ping && frame.opcode != Pong && frame.opcode != Close) {
            message_memory_.push_back(std::move(frame_hold_));
        }
        switch (frame.opcode) {
            case Ping:
                answer_ping(std::move(frame.payload));
                return deliver(WsMessage{{}, false, true, nullptr});
            case Pong: return deliver(WsMessage{{}, false, true, nullptr});
            case Close:
                // Answered with the peer's own code, or a plain close.
                begin_close(frame.payload.size() >= 2 ? frame.payload.substr(0, 2) : "");
                return deliver(fail("closed"));
            default: break;
        }
        const bool starts = frame.opcode != Continuation;
        if (starts == in_message_) return refuse(kCloseProtocol);
        if (starts) {
            in_message_ = true;
            binary_ = frame.opcode == Binary;
            message_.clear();
        }
        if (message_.size() + frame.payload.size() > kMaxWsMessageBytes) return refuse(kCloseTooBig);
        message_ += frame.payload;
        if (!frame.fin) return;
        in_message_ = false;
        message_room_ = 0;
        stop_watch();
        WsMessage message{std::move(message_), binary_, false, nullptr};
        if (!message_memory_.empty()) {
            message.memory = std::make_shared<const std::vector<std::shared_ptr<MemoryHold>>>(std::move(message_memory_));
            message_memory_.clear();
        }
        deliver_message(std::move(message));
        message_.clear();
    }

    void read_more() {
        reading_ = true;
        auto self = shared_from_this();
        connection_->socket.async_read_some(asio::buffer(buffer_), [self](const error_code& ec, std::size_t count) {
            self->reading_ = false;
            if (self->released_) return;
            if (self->lingering_) {
                // After our close: what comes is dropped; the peer's end lets go.
                if (ec) return self->release();
                return self->read_more();
            }
            if (ec) {
                // The peer went without a close frame: end our side too.
                self->begin_close(close_payload(kCloseNormal));
                return self->deliver(fail("closed"));
            }
            self->in_.append(self->buffer_.data(), count);
            self->pump();
        });
    }

    std::shared_ptr<HostConnection> connection_;
    WsCloseTimes close_times_;
    std::size_t read_paused_over_;
    ClockTimer deadline_;
    ClockTimer unfinished_;  // the message being gathered must end by then
    std::optional<std::chrono::steady_clock::duration> unfinished_left_;  // none: no message begun
    MonoTime watch_since_{};
    std::array<char, 16384> buffer_{};
    std::string in_;
    std::string message_;
    bool in_message_ = false;
    bool binary_ = false;
    bool reading_ = false;
    bool writing_ = false;
    bool close_queued_ = false;
    bool lingering_ = false;
    bool released_ = false;
    bool reset_on_release_ = false;  // let go: reset whatever waits
    bool ended_ = false;  // nothing more is read for the user
    std::function<void(Result<WsMessage>)> reader_;
    std::deque<Outgoing> queue_;  // a deque: frames being written stay where they are
    std::size_t queued_bytes_ = 0;
    std::size_t in_flight_ = 0;  // front frames of `queue_` being written
    std::deque<WsMessage> held_;  // read while paused, not yet handed on
    std::size_t held_bytes_ = 0;
    std::optional<std::string> pong_;
    std::string pong_out_;
    bool ping_due_ = false;
    std::vector<asio::const_buffer> gathered_;
    std::shared_ptr<const Meter> meter_;  // shared: a completion may hand over a new one
    bool taking_ = false;                      // the front frame waits for its memory turn
    std::shared_ptr<MemoryHold> frame_hold_;   // the front frame's, once taken
    std::vector<std::shared_ptr<MemoryHold>> message_memory_;  // the frames of the message being read
    std::size_t message_room_ = 0;  // of the message's bytes, what its holds took
};

}  // namespace

std::shared_ptr<AttachSocket> open_attach_socket(std::shared_ptr<HostConnection> connection,
                                                 WsCloseTimes close_times, std::size_t read_paused_over) {
    return std::make_shared<ServerWebSocket>(std::move(connection), close_times, read_paused_over);
}

}  // namespace telvoro
