#include "sessions/attach_link.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "base/text.h"
#include "host/memory/memory_backstop.h"
#include "host/wire/answers.h"
#include "host/wire/connection.h"
#include "sessions/frames.h"

namespace telvoro {

namespace {

// What the caller may have sent that the attachment has not handled yet,
// each text with what keeping it costs; past it the socket is not read until
// the attachment catches up. Small, since each text may earn an answer: what
// is read ahead bounds what then waits for a caller that does not read.
constexpr std::size_t kHeldInputBytes = 64 * 1024;
constexpr std::size_t kHeldTextCost = 64;

}  // namespace

// ------------------------------------------------------------ socket link

SocketLink::SocketLink(std::shared_ptr<AttachSocket> socket, HostPost post, std::shared_ptr<const Clock> clock)
    : socket_(std::move(socket)),
      post_(std::move(post)),
      clock_(clock ? std::move(clock) : shared_real_clock()),
      heard_(clock_->now()) {
    int fds[2] = {-1, -1};
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
        wake_read_.reset(fds[0]);
        wake_write_.reset(fds[1]);
    }
}

// What was counted as waiting for this caller and never sent (a host thread
// whose runtime ended never runs the flush) is not waiting any more.
SocketLink::~SocketLink() {
    if (relay_ && unsent_shared_ > 0) relay_->output.remove(unsent_shared_, true);
}

// The read holds the link weakly: a socket still closing must not keep the
// link (and its pipe) once the attachment is over.
void SocketLink::read_next() {
    socket_->read_message([weak = weak_from_this()](Result<WsMessage> message) {
        const auto self = weak.lock();
        if (!self) return;
        if (!message) return self->end();
        self->heard();
        if (!message->control &&
            !self->push_text(Text{message->binary ? utf8_lossy(message->data) : std::move(message->data),
                                  std::move(message->memory)})) {
            return;  // `take` reads on once the attachment caught up
        }
        self->read_next();
    });
}

MonoTime SocketLink::last_heard() {
    std::lock_guard lock(mutex_);
    return heard_;
}

void SocketLink::end() {
    {
        std::lock_guard lock(mutex_);
        ended_ = true;
    }
    ring();
}

SocketLink::Event SocketLink::take() {
    clear_wake();
    bool resume = false;
    Event event = Nothing{};
    {
        std::lock_guard lock(mutex_);
        if (!texts_.empty()) {
            text_bytes_ -= texts_.front().text.size() + kHeldTextCost;
            event = std::move(texts_.front());
            texts_.pop_front();
            if (reading_held_ && text_bytes_ < kHeldInputBytes) {
                reading_held_ = false;
                resume = true;
            }
        } else if (ended_) {
            event = Ended{};
        }
    }
    if (resume && !post_([self = shared_from_this()] { self->read_next(); })) end();
    return event;
}

void SocketLink::clear_wake() {
    char drain[64];
    while (::read(wake_read_.get(), drain, sizeof drain) > 0) {
    }
}

// Texts go to the host thread in batches: one posted task carries all that
// gathered since the last one.
bool SocketLink::send(std::string text) {
    bool post_flush = false;
    {
        std::lock_guard lock(mutex_);
        if (ended_) return false;
        unsent_ += text.size();
        unsent_peak_ = std::max(unsent_peak_, unsent_);
        if (shares_) {
            relay_->output.add(text.size(), unsent_shared_ == 0);
            unsent_shared_ += text.size();
        }
        outbox_.emplace_back(std::move(text), shares_);
        post_flush = !std::exchange(flush_posted_, true);
    }
    if (post_flush && !post_([self = shared_from_this()] { self->flush_outbox(); })) {
        end();
        return false;
    }
    return true;
}

bool SocketLink::send_error(std::string_view code, std::string_view message) {
    return send(write_ws_error_frame(code, message));
}

void SocketLink::ping() {
    (void)post_([self = shared_from_this()] { self->socket_->ping(); });
}

void SocketLink::close() {
    (void)post_([self = shared_from_this()] { self->socket_->close(); });
}

void SocketLink::let_go() {
    (void)post_([self = shared_from_this()] { self->socket_->let_go(); });
}

bool SocketLink::broken() {
    std::lock_guard lock(mutex_);
    return ended_;
}

bool SocketLink::host_alive() {
    if (post_([] {})) return true;
    end();
    return false;
}

std::size_t SocketLink::unsent() {
    std::lock_guard lock(mutex_);
    return unsent_;
}

void SocketLink::meter_sending() {
    socket_->meter_writing([weak = weak_from_this()](std::chrono::nanoseconds spent) {
        if (const auto self = weak.lock()) self->paid_sending(spent);
    });
}

void SocketLink::share(const std::shared_ptr<SharedRelay>& shared) {
    std::lock_guard lock(mutex_);
    shares_ = shared != nullptr;
    if (shared) relay_ = shared;
}

SocketLink::Backlog SocketLink::backlog() {
    std::lock_guard lock(mutex_);
    return {over_locked(), taken_};
}

// A caller's part of the shared cap shrinks as more callers have output
// waiting: one that took its part when it was larger holds more than its part
// now, as one that stopped reading does.
bool SocketLink::over_locked() const {
    if (unsent_ > kAttachOutputCap) return true;
    return shares_ && unsent_shared_ > relay_->output.part(unsent_shared_ > 0);
}

bool SocketLink::room() {
    std::shared_ptr<SharedRelay> relay;
    {
        std::lock_guard lock(mutex_);
        if (over_locked()) {
            held_ = true;
            return false;
        }
        if (!shares_) return true;
        relay = relay_;
    }
    if (!relay->output.over()) return true;  // asked for every line: no wake made
    return relay->output.room_or_wake(this, [weak = weak_from_this()] {
        if (const auto self = weak.lock()) self->ring();
    });
}

// On the host thread: what sending took is paid by the callers who share,
// never by the owner.
void SocketLink::paid_sending(std::chrono::nanoseconds spent) {
    std::lock_guard lock(mutex_);
    if (shares_) relay_->budget.spend(spent);
}

bool SocketLink::push_text(Text text) {
    bool read_on = true;
    {
        std::lock_guard lock(mutex_);
        text_bytes_ += text.text.size() + kHeldTextCost;
        texts_.push_back(std::move(text));
        if (text_bytes_ >= kHeldInputBytes) reading_held_ = true;
        read_on = !reading_held_;
    }
    ring();
    return read_on;
}

void SocketLink::heard() {
    std::lock_guard lock(mutex_);
    heard_ = clock_->now();
}

void SocketLink::ring() {
    const char byte = 1;
    (void)!::write(wake_write_.get(), &byte, 1);
}

void SocketLink::flush_outbox() {
    std::vector<std::pair<std::string, bool>> texts;
    {
        std::lock_guard lock(mutex_);
        texts.swap(outbox_);
        flush_posted_ = false;
    }
    // The socket's queue holds the link weakly: the link holds the socket,
    // and a queue the host never drains (it stopped) must not keep both.
    // What a gone link had waiting is taken off the shared count as it goes.
    for (auto& [text, shared] : texts) {
        const std::size_t bytes = text.size();
        socket_->write_text(std::move(text), [weak = weak_from_this(), bytes, shared = shared](bool sent) {
            if (const auto self = weak.lock()) self->written(bytes, shared, sent);
        });
    }
}

// On the host thread, as each text leaves the socket's queue.
void SocketLink::written(std::size_t bytes, bool shared, bool sent) {
    bool wake = !sent;
    bool give_back = false;
    {
        std::lock_guard lock(mutex_);
        unsent_ -= std::min(bytes, unsent_);
        if (sent) taken_ += bytes;
        if (shared) {
            const std::size_t gone = std::min(bytes, unsent_shared_);
            unsent_shared_ -= gone;
            relay_->output.remove(gone, gone > 0 && unsent_shared_ == 0);
        }
        if (held_ && !over_locked()) {
            held_ = false;
            wake = true;
        }
        // A caller that held a full queue leaves its pages with the allocator.
        if (unsent_ == 0 && unsent_peak_ > kAttachOutputCap) {
            unsent_peak_ = 0;
            give_back = true;
        }
        if (!sent) ended_ = true;
    }
    if (wake) ring();
    // Posted: the socket frees the text only after this returns.
    if (give_back) (void)post_([] { give_back_free_heap(); });
}

// ------------------------------------------------------------ holder lines

LineReader::Got LineReader::next(std::string& line) {
    constexpr std::size_t kReadBytes = 16384;
    for (bool read = false;; read = true) {
        const auto taken = lines_.take_line();
        if (!taken) return Got::Ended;
        if (*taken) {
            line.assign(**taken);
            return Got::Line;
        }
        if (read) return Got::Nothing;
        lines_.release_if_drained();
        const ssize_t count = ::recv(fd_, lines_.prepare(kReadBytes), kReadBytes, MSG_DONTWAIT);
        lines_.commit(count > 0 ? static_cast<std::size_t>(count) : 0);
        if (count == 0) return Got::Ended;
        if (count < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? Got::Nothing : Got::Ended;
    }
}

}  // namespace telvoro
