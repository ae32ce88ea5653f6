#include "sessions/attach.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>
#include <variant>

#include "sessions/discovered/discovered_routes.h"
#include "sessions/routes.h"
#include "sessions/agent_sessions.h"
#include "host/host_context.h"
#include "sessions/context.h"
#include "base/files.h"
#include "base/text.h"
#include "base/thread.h"
#include "core/log.h"
#include "host/answers.h"
#include "host/caller_admission.h"
#include "sessions/frames.h"

namespace telvoro {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr auto kHolderAnswerWait = std::chrono::seconds(10);
constexpr auto kShortestRecheck = milliseconds(50);
// How long the record path waits on the broadcast before it looks at the client again.
constexpr auto kRecordPollStep = milliseconds(50);
constexpr std::size_t kDroppedLineMax = 119;

constexpr std::string_view kReadOnlyText = "Read-only on this shared device: you can watch this session, not type into it.";

// ------------------------------------------------------------ socket link

// The attachment's side of the WebSocket: messages the host thread received,
// and texts sent through the host thread. Shared by both threads.
class SocketLink : public std::enable_shared_from_this<SocketLink> {
public:
    SocketLink(std::shared_ptr<AttachSocket> socket, HostPost post)
        : socket_(std::move(socket)), post_(std::move(post)), heard_(Clock::now()) {
        int fds[2] = {-1, -1};
        if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
            wake_read_.reset(fds[0]);
            wake_write_.reset(fds[1]);
        }
    }

    // On the host thread: keeps one read outstanding until the socket ends.
    // The read holds the link weakly: a socket still closing must not keep
    // the link (and its pipe) once the attachment is over.
    void read_next() {
        socket_->read_message([weak = weak_from_this()](Result<WsMessage> message) {
            const auto self = weak.lock();
            if (!self) return;
            if (!message) return self->end();
            self->heard();
            if (!message->control) {
                self->push_text(message->binary ? utf8_lossy(message->data) : std::move(message->data));
            }
            self->read_next();
        });
    }

    // When the client last sent anything, pings and pongs included.
    Clock::time_point last_heard() {
        std::lock_guard lock(mutex_);
        return heard_;
    }

    // The attachment is to end: its waits return at once.
    void end() {
        {
            std::lock_guard lock(mutex_);
            ended_ = true;
        }
        wake();
    }

    int wake_fd() const { return wake_read_.get(); }

    struct Text {
        std::string text;
    };
    struct Ended {};
    struct Nothing {};
    using Event = std::variant<Text, Ended, Nothing>;

    // The next client event without waiting.
    Event take() {
        char drain[64];
        while (::read(wake_read_.get(), drain, sizeof drain) > 0) {
        }
        std::lock_guard lock(mutex_);
        if (!texts_.empty()) {
            Text front{std::move(texts_.front())};
            texts_.pop_front();
            return front;
        }
        if (ended_) return Ended{};
        return Nothing{};
    }

    // The next client event, waiting at most until `deadline`.
    Event wait_until(Clock::time_point deadline) {
        std::unique_lock lock(mutex_);
        changed_.wait_until(lock, deadline, [this] { return !texts_.empty() || ended_; });
        lock.unlock();
        return take();
    }

    // Queues one text for the client; false once the socket is known broken.
    bool send(std::string text) {
        if (broken()) return false;
        auto self = shared_from_this();
        const bool posted = post_([self, text = std::move(text)]() mutable {
            self->socket_->write_text(std::move(text), [self](bool sent) {
                if (!sent) self->end();
            });
        });
        if (!posted) end();
        return posted;
    }

    bool send_error(std::string_view code, std::string_view message) { return send(write_ws_error_frame(code, message)); }

    void ping() {
        auto self = shared_from_this();
        (void)post_([self] { self->socket_->ping(); });
    }

    void close() {
        auto self = shared_from_this();
        (void)post_([self] { self->socket_->close(); });
    }

    bool broken() {
        std::lock_guard lock(mutex_);
        return ended_;
    }

    // False once the host thread's runtime is gone: a socket whose runtime
    // stopped never completes its read, so the attachment must notice itself.
    bool host_alive() {
        if (post_([] {})) return true;
        end();
        return false;
    }

private:
    void push_text(std::string text) {
        {
            std::lock_guard lock(mutex_);
            texts_.push_back(std::move(text));
        }
        wake();
    }
    void heard() {
        std::lock_guard lock(mutex_);
        heard_ = Clock::now();
    }
    void wake() {
        changed_.notify_all();
        const char byte = 1;
        (void)!::write(wake_write_.get(), &byte, 1);
    }

    std::shared_ptr<AttachSocket> socket_;
    HostPost post_;
    UniqueFd wake_read_;
    UniqueFd wake_write_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::string> texts_;
    Clock::time_point heard_;
    bool ended_ = false;
};

// ------------------------------------------------------------ holder lines

// Whole lines from a holder connection, read as they come.
class LineReader {
public:
    explicit LineReader(int fd) : fd_(fd) {}

    enum class Got { Line, Nothing, Ended };

    // Takes a buffered line, else reads what is there without waiting.
    Got next(std::string& line) {
        if (take_line(line)) return Got::Line;
        char buffer[16384];
        const ssize_t count = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
        if (count == 0) return Got::Ended;
        if (count < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? Got::Nothing : Got::Ended;
        buffer_.append(buffer, static_cast<std::size_t>(count));
        if (take_line(line)) return Got::Line;
        return buffer_.size() >= kMaxFrameLineBytes ? Got::Ended : Got::Nothing;
    }

    // A line within `limit`, for the holder's answer.
    std::optional<std::string> line_within(milliseconds limit) {
        const auto deadline = Clock::now() + limit;
        std::string line;
        while (true) {
            const Got got = next(line);
            if (got == Got::Line) return line;
            if (got == Got::Ended) return std::nullopt;
            const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd fd{fd_, POLLIN, 0};
            ::poll(&fd, 1, static_cast<int>(left.count()));
        }
    }

private:
    bool take_line(std::string& line) {
        const std::size_t end = buffer_.find('\n');
        if (end == std::string::npos) return false;
        line.assign(buffer_, 0, end);
        buffer_.erase(0, end + 1);
        return true;
    }

    int fd_;
    std::string buffer_;
};

// ------------------------------------------------------------ the attachment

// What a client frame does on each path.
class FrameTarget {
public:
    virtual ~FrameTarget() = default;
    // False ends the attachment.
    virtual bool input(const std::string& data) = 0;
    virtual bool signal(const std::string& name) = 0;
    virtual bool resize(std::int64_t cols, std::int64_t rows) = 0;
};

class Attachment {
public:
    Attachment(AttachCall call, std::shared_ptr<DeviceGate> gate, std::shared_ptr<SessionsContext> held,
               std::shared_ptr<SocketLink> link, const AttachTimings& timings)
        : call_(std::move(call)),
          gate_(std::move(gate)),
          held_(std::move(held)),
          link_(std::move(link)),
          timings_(timings),
          user_(call_.account_id.value_or("")),
          access_(static_cast<SessionAccess>(call_.access)),
          recheck_every_(std::max<milliseconds>(held_->access_recheck, kShortestRecheck)) {}

    void run() {
        auto first = link_->wait_until(Clock::now() + timings_.first_frame);
        auto* text = std::get_if<SocketLink::Text>(&first);
        if (!text) return link_->close();
        const auto frame = parse_frame_object(text->text);
        if (!frame) return fail("AGENT-BAD-REQUEST", std::string(kFramesAreObjects));
        if (frame_text(*frame, "type") != "attach") return fail("AGENT-BAD-REQUEST", "attach first");
        const std::string id = frame_text(*frame, "sessionId");
        session_ = lookup_held_session(held_->registry, id);
        if (!session_) session_ = find_held_session(*held_, id);
        if (!session_) return fail("AGENT-NO-SESSION", "no session with that id");
        log_agentic_read_throttled(held_->read_log, user_, access_, "live session", session_->session_id);
        since_ = std::max<std::int64_t>(frame_whole_number(*frame, "since"), 0);
        next_recheck_ = Clock::now() + recheck_every_;
        next_keep_alive_ = Clock::now() + timings_.keep_alive;
        if (session_is_running(*session_)) {
            run_live(*frame);
        } else {
            run_record();
        }
        link_->close();
    }

private:
    void fail(std::string_view code, const std::string& message) {
        link_->send_error(code, message);
        link_->close();
    }

    // Rules for every frame after the first; false ends the attachment.
    bool handle_client_text(const std::string& text, FrameTarget& target) {
        const auto frame = parse_frame_object(text);
        if (!frame) {
            link_->send_error("AGENT-BAD-REQUEST", kFramesAreObjects);
            return false;
        }
        const std::string type = frame_text(*frame, "type");
        if (type == "input" || type == "signal" || type == "resize") {
            if (access_ == SessionAccess::ReadOnly || !caller_may_drive(*session_, user_, access_)) {
                if (type == "resize") return true;
                return link_->send_error("AGENT-READ-ONLY", access_ == SessionAccess::ReadOnly ? kReadOnlyText
                                                                                              : drive_refusal_text());
            }
            if (type == "input") return target.input(frame_text(*frame, "data"));
            if (type == "signal") return target.signal(frame_text(*frame, "signal"));
            return target.resize(frame_whole_number(*frame, "cols"), frame_whole_number(*frame, "rows"));
        }
        if (type == "attach") return link_->send_error("AGENT-BAD-REQUEST", "already attached");
        return link_->send_error("AGENT-BAD-REQUEST", "unknown frame \"" + type + "\"");
    }

    std::string_view drive_refusal_text() const {
        return session_->bypass ? "This session runs with bypassPermissions: only the device owner or a company admin "
                                  "may type into it or stop it."
                                : "Only the member who started this session, the device owner or a company admin may "
                                  "type into it or stop it.";
    }

    // The client's pending events; false ends the attachment.
    bool drain_client(FrameTarget& target) {
        while (true) {
            auto event = link_->take();
            if (std::holds_alternative<SocketLink::Nothing>(event)) return true;
            if (std::holds_alternative<SocketLink::Ended>(event)) return false;
            if (!handle_client_text(std::get<SocketLink::Text>(event).text, target)) return false;
        }
    }

    // The access re-check when it is due; false ends the attachment.
    bool recheck_when_due() {
        if (Clock::now() < next_recheck_) return true;
        next_recheck_ = Clock::now() + recheck_every_;
        next_keep_alive_ = Clock::now() + timings_.keep_alive;
        if (!link_->host_alive()) return false;
        std::optional<std::string_view> credential;
        if (call_.credential) credential = *call_.credential;
        const auto outcome = admit_agentic_caller(credential, *gate_);
        if (const auto* role = std::get_if<CallerRole>(&outcome)) {
            const auto level = static_cast<SessionAccess>(role->access);
            if (level != access_) {
                log_info("agentic lumo: an attached caller's access changed ({} -> {})", session_access_name(access_),
                         session_access_name(level));
                access_ = level;
            }
        } else if (const auto* refused = std::get_if<AdmissionRefused>(&outcome)) {
            log_info("agentic lumo: an attached caller is no longer permitted ({}); closing", refused->code);
            link_->send_error("AGENT-UNAUTHORISED", refused->message);
            return false;
        }
        return true;
    }

    // A caller that vanished without a close must not keep its place: it is
    // pinged each period, and closed once silent for longer than allowed.
    // False ends the attachment.
    bool keep_alive_when_due() {
        const auto now = Clock::now();
        if (now < next_keep_alive_) return true;
        next_keep_alive_ = now + timings_.keep_alive;
        if (now - link_->last_heard() > timings_.silence) {
            log_info("agentic lumo: an attached caller went silent; closing");
            return false;
        }
        link_->ping();
        return true;
    }

    // The periodic duties; false ends the attachment.
    bool duties_when_due() { return recheck_when_due() && keep_alive_when_due(); }

    int millis_to_next_duty() const {
        const auto next = std::min(next_recheck_, next_keep_alive_);
        const auto left = std::chrono::duration_cast<milliseconds>(next - Clock::now()).count();
        return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
    }

    void run_live(const Json& first);
    void relay_live(SessionConnection& holder);
    void run_record();
    bool send_record_output_after_sent();

    AttachCall call_;
    std::shared_ptr<DeviceGate> gate_;
    std::shared_ptr<SessionsContext> held_;
    std::shared_ptr<SocketLink> link_;
    AttachTimings timings_;
    std::string user_;
    SessionAccess access_;
    milliseconds recheck_every_;
    Clock::time_point next_recheck_;
    Clock::time_point next_keep_alive_;
    HeldSessionRef session_;
    std::int64_t since_ = 0;
    std::uint64_t highest_sent_ = 0;
};

// ------------------------------------------------------------ live path

class HolderTarget final : public FrameTarget {
public:
    explicit HolderTarget(SessionConnection& holder) : holder_(holder) {}
    bool input(const std::string& data) override { return write({{"type", "input"}, {"data", data}}); }
    bool signal(const std::string& name) override { return write({{"type", "signal"}, {"signal", name}}); }
    bool resize(std::int64_t cols, std::int64_t rows) override {
        return write({{"type", "resize"}, {"cols", cols}, {"rows", rows}});
    }

private:
    bool write(const Json& frame) { return write_session_frame(holder_, frame).has_value(); }
    SessionConnection& holder_;
};

void Attachment::run_live(const Json& first) {
    const std::string short_id(truncate_utf8(session_->session_id, 14));
    log_info("agentic lumo: attached {} (by {})", short_id, truncate_utf8(user_, 14));
    ++held_->live_attachments;
    auto holder = connect_session_socket(session_->sock);
    if (!holder) {
        link_->send_error("AGENT-NO-SESSION", "the session has ended");
    } else {
        const bool drives = caller_may_drive(*session_, user_, access_);
        Json attach = {{"type", "attach"}, {"since", since_}, {"role", drives ? "app" : "watch"}};
        const std::int64_t cols = frame_whole_number(first, "cols");
        const std::int64_t rows = frame_whole_number(first, "rows");
        if (drives && cols > 0 && rows > 0) {
            attach["cols"] = cols;
            attach["rows"] = rows;
        }
        if (!write_session_frame(*holder, attach)) {
            link_->send_error("AGENT-NO-SESSION", "the session has ended");
        } else {
            relay_live(*holder);
        }
        holder->fd.reset();
    }
    --held_->live_attachments;
    log_info("agentic lumo: detached {}", short_id);
}

void Attachment::relay_live(SessionConnection& holder) {
    LineReader lines(holder.fd.get());
    const auto answer_line = lines.line_within(kHolderAnswerWait);
    const auto answer = answer_line ? parse_frame_object(*answer_line) : std::nullopt;
    if (!answer) {
        link_->send_error("AGENT-NO-SESSION", "the session did not answer");
        return;
    }
    if (frame_text(*answer, "type") != "attached") {
        link_->send(*answer_line);
        return;
    }
    Json attached = *answer;
    attached["sessionId"] = session_->session_id;
    if (access_ == SessionAccess::ReadOnly) attached["readOnly"] = true;
    if (!link_->send(to_wire_json(attached))) return;

    HolderTarget target(holder);
    while (true) {
        std::string line;
        LineReader::Got got;
        while ((got = lines.next(line)) == LineReader::Got::Line) {
            if (!is_dropped_holder_line(line) && !link_->send(line)) return;
        }
        if (got == LineReader::Got::Ended) return;
        if (!drain_client(target) || !duties_when_due()) return;
        pollfd fds[2] = {{holder.fd.get(), POLLIN, 0}, {link_->wake_fd(), POLLIN, 0}};
        ::poll(fds, 2, millis_to_next_duty());
    }
}

// ------------------------------------------------------------ record path

class RecordTarget final : public FrameTarget {
public:
    RecordTarget(HeldSession& session, SocketLink& link) : session_(session), link_(link) {}
    bool input(const std::string& data) override {
        send_session_input(session_, data);
        return true;
    }
    bool signal(const std::string& name) override {
        if (to_lower_ascii(name) == "sigint") {
            send_session_interrupt(session_);
            return true;
        }
        return link_.send_error("AGENT-BAD-REQUEST", "only SIGINT can be sent to a session");
    }
    bool resize(std::int64_t, std::int64_t) override { return true; }

private:
    HeldSession& session_;
    SocketLink& link_;
};

bool Attachment::send_record_output_after_sent() {
    for (const OutputChunk& chunk : session_output_since(*session_, highest_sent_)) {
        if (!link_->send(output_frame_text(chunk))) return false;
        highest_sent_ = std::max(highest_sent_, chunk.seq);
    }
    return true;
}

void Attachment::run_record() {
    std::optional<OutputBroadcast::Receiver> receiver;
    std::vector<OutputChunk> replay;
    StatusSnapshot status;
    {
        std::lock_guard lock(session_->status_lock);
        receiver.emplace(session_->output.subscribe());
        for (const OutputChunk& chunk : session_->status.recent) {
            if (chunk.seq > static_cast<std::uint64_t>(since_)) replay.push_back(chunk);
        }
        status = {session_->status.exit_code, session_->status.seq, session_->status.cols, session_->status.rows,
                  session_->status.state};
    }
    Json attached = {{"type", "attached"},
                     {"sessionId", session_->session_id},
                     {"state", session_state_name(status.state)},
                     {"cols", status.cols},
                     {"rows", status.rows},
                     {"seq", status.seq}};
    if (access_ == SessionAccess::ReadOnly) attached["readOnly"] = true;
    if (!link_->send(to_wire_json(attached))) return;
    highest_sent_ = static_cast<std::uint64_t>(since_);
    for (const OutputChunk& chunk : replay) {
        if (!link_->send(output_frame_text(chunk))) return;
        highest_sent_ = std::max(highest_sent_, chunk.seq);
    }
    bool exit_sent = false;
    if (status.exit_code) {
        if (!link_->send(exit_frame_text(*status.exit_code))) return;
        exit_sent = true;
    }
    RecordTarget target(*session_, *link_);
    std::uint64_t lost = receiver->lost();
    while (true) {
        if (!drain_client(target) || !duties_when_due()) return;
        if (auto chunk = receiver->next(kRecordPollStep)) {
            if (receiver->lost() != lost) {
                lost = receiver->lost();
                if (!send_record_output_after_sent()) return;
            }
            if (chunk->seq > highest_sent_) {
                if (!link_->send(output_frame_text(*chunk))) return;
                highest_sent_ = chunk->seq;
            }
        }
        if (!exit_sent) {
            if (const auto code = session_->exit_watch.get()) {
                if (!send_record_output_after_sent() || !link_->send(exit_frame_text(*code))) return;
                exit_sent = true;
            }
        }
    }
}

}  // namespace

std::optional<Json> parse_frame_object(std::string_view text) {
    auto parsed = parse_json(text);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    return std::move(*parsed);
}

std::string output_frame_text(const OutputChunk& chunk) {
    return to_wire_json(Json{{"type", "output"}, {"seq", chunk.seq}, {"data", chunk.data}});
}

std::string exit_frame_text(std::int32_t code) { return to_wire_json(Json{{"type", "exit"}, {"code", code}}); }

bool is_dropped_holder_line(std::string_view line) {
    return line.size() <= kDroppedLineMax && line.find("\"type\":\"size\"") != std::string_view::npos;
}

void attach_session(AttachCall call, const std::shared_ptr<HostContext>& host_context,
                    std::shared_ptr<SessionsContext> held, HostPoster host, AttachTimings timings) {
    auto socket = call.socket;
    if (!host || !host_context || !held) return socket->close();
    auto link = std::make_shared<SocketLink>(socket, host.post);
    link->read_next();
    auto attachment =
        std::make_shared<Attachment>(std::move(call), host_context->gate, std::move(held), link, timings);
    auto body = [attachment = std::move(attachment)] { attachment->run(); };
    // Once over, its thread is joined on the host thread.
    auto ended = [post = host.post, threads = std::weak_ptr<AttachThreads>(host.threads)] {
        (void)post([threads] {
            if (const auto owner = threads.lock()) owner->reap();
        });
    };
    auto wake = [weak = std::weak_ptr<SocketLink>(link)] {
        if (const auto live = weak.lock()) live->end();
    };
    if (auto started = host.threads->start(std::move(body), std::move(wake), std::move(ended)); !started) {
        log_warn("agentic lumo: no attach thread: {}", started.error().message);
        link->close();
    }
}

}  // namespace telvoro
