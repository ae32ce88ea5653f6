#include "sessions/attach.h"

#include <algorithm>
#include <chrono>
#include <utility>
#include <variant>

#include "sessions/discovered/discovered_routes.h"
#include "sessions/routes.h"
#include "sessions/agent_sessions.h"
#include "host/host_context.h"
#include "sessions/attach_link.h"
#include "sessions/context.h"
#include "base/text.h"
#include "base/thread.h"
#include "core/log.h"
#include "host/answers.h"
#include "host/caller_admission.h"
#include "sessions/frames.h"

namespace telvoro {

namespace {

using std::chrono::milliseconds;

constexpr auto kHolderAnswerWait = std::chrono::seconds(10);
constexpr auto kShortestRecheck = milliseconds(50);
// How long the record path waits on the broadcast before it looks at the client again.
constexpr auto kRecordPollStep = milliseconds(50);
constexpr std::size_t kDroppedLineMax = 119;
// Holder output relayed between two looks at the client and the timed duties.
constexpr std::size_t kRelayBatchBytes = 256 * 1024;

constexpr std::string_view kReadOnlyText = "Read-only on this shared device: you can watch this session, not type into it.";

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
    Attachment(AttachCall call, std::shared_ptr<DeviceGate> gate, std::stop_token host_stop,
               std::shared_ptr<SessionsContext> held, std::shared_ptr<SocketLink> link, const AttachTimings& timings)
        : call_(std::move(call)),
          gate_(std::move(gate)),
          host_stop_(std::move(host_stop)),
          held_(std::move(held)),
          link_(std::move(link)),
          clock_(link_->clock()),
          timings_(timings),
          user_(call_.account_id.value_or("")),
          access_(static_cast<SessionAccess>(call_.access)),
          recheck_every_(std::max<milliseconds>(held_->access_recheck, kShortestRecheck)) {}

    void run() {
        const auto text = first_text();
        if (!text) return link_->close();
        const auto frame = parse_frame_object(*text);
        if (!frame) return fail("AGENT-BAD-REQUEST", std::string(kFramesAreObjects));
        if (frame_text(*frame, "type") != "attach") return fail("AGENT-BAD-REQUEST", "attach first");
        const std::string id = frame_text(*frame, "sessionId");
        session_ = lookup_held_session(held_->registry, id);
        if (!session_) session_ = find_held_session(*held_, id);
        if (!session_) return fail("AGENT-NO-SESSION", "no session with that id");
        log_agentic_read_throttled(held_->read_log, user_, access_, "live session", session_->session_id);
        since_ = std::max<std::int64_t>(frame_whole_number(*frame, "since"), 0);
        next_recheck_ = clock_.now() + recheck_every_;
        next_keep_alive_ = clock_.now() + timings_.keep_alive;
        if (session_is_running(*session_)) {
            run_live(*frame);
        } else {
            run_record();
        }
        link_->close();
    }

private:
    // The first text message within its wait; none on time out, close or error.
    std::optional<std::string> first_text() {
        const MonoTime deadline = clock_.now() + timings_.first_frame;
        while (true) {
            auto event = link_->take();
            if (auto* text = std::get_if<SocketLink::Text>(&event)) return std::move(text->text);
            if (std::holds_alternative<SocketLink::Ended>(event) || clock_.now() >= deadline) return std::nullopt;
            link_->wait(deadline);
        }
    }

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

    // The access re-check when it is due; false ends the attachment. It keeps
    // its own period: the keep-alive's is not moved by it.
    bool recheck_when_due() {
        if (clock_.now() < next_recheck_) return true;
        next_recheck_ = clock_.now() + recheck_every_;
        if (!link_->host_alive()) return false;
        std::optional<std::string_view> credential;
        if (call_.credential) credential = *call_.credential;
        const auto outcome = admit_agentic_caller(credential, *gate_, host_stop_);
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
    // pinged each period, and closed once it has sent nothing for longer than
    // allowed, however much output it takes: the ping goes ahead of what
    // waits, so a reader that answers it is heard in time. False ends the
    // attachment.
    bool keep_alive_when_due() {
        const auto now = clock_.now();
        if (now < next_keep_alive_) return true;
        next_keep_alive_ = now + timings_.keep_alive;
        if (now - link_->last_heard() > timings_.silence) {
            log_info("agentic lumo: an attached caller went silent; closing");
            return false;
        }
        link_->ping();
        return true;
    }

    // A caller with more than the cap waiting for it is given no more output
    // (the holder keeps it); one that stays over the cap is let go, which
    // gives back what waited for it. False ends the attachment.
    bool keeps_up() {
        if (!link_->over_cap()) {
            behind_since_.reset();
            return true;
        }
        const auto now = clock_.now();
        if (!behind_since_) behind_since_ = now;
        if (now - *behind_since_ < timings_.behind) return true;
        log_info("agentic lumo: an attached caller stopped reading; closing");
        return false;
    }

    // The periodic duties; false ends the attachment.
    bool duties_when_due() { return recheck_when_due() && keep_alive_when_due() && keeps_up(); }

    MonoTime next_duty() const {
        MonoTime next = std::min(next_recheck_, next_keep_alive_);
        if (behind_since_) next = std::min(next, *behind_since_ + timings_.behind);
        return next;
    }

    void run_live(const Json& first);
    void relay_live(SessionConnection& holder);
    enum class Relayed { Drained, More, Ended };
    Relayed relay_batch(LineReader& lines);
    void run_record();
    bool send_record_output_after_sent();

    AttachCall call_;
    std::shared_ptr<DeviceGate> gate_;
    std::stop_token host_stop_;  // ends a re-check's call to the service when the host stops
    std::shared_ptr<SessionsContext> held_;
    std::shared_ptr<SocketLink> link_;
    const Clock& clock_;
    AttachTimings timings_;
    std::string user_;
    SessionAccess access_;
    milliseconds recheck_every_;
    MonoTime next_recheck_;
    MonoTime next_keep_alive_;
    std::optional<MonoTime> behind_since_;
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

    // Output is relayed a batch at a time, so the client and the timed duties
    // are seen to however fast the tool prints; over the cap the holder is
    // not read, and keeps what the caller has yet to get.
    HolderTarget target(holder);
    while (true) {
        if (!drain_client(target) || !duties_when_due()) return;
        if (link_->over_cap()) {
            link_->wait(next_duty());
            continue;
        }
        const Relayed relayed = relay_batch(lines);
        if (relayed == Relayed::Ended) return;
        if (relayed == Relayed::Drained) link_->wait(next_duty(), holder.fd.get());
    }
}

Attachment::Relayed Attachment::relay_batch(LineReader& lines) {
    std::size_t relayed = 0;
    std::string line;
    while (relayed < kRelayBatchBytes && !link_->over_cap()) {
        const LineReader::Got got = lines.next(line);
        if (got == LineReader::Got::Nothing) return Relayed::Drained;
        if (got == LineReader::Got::Ended) return Relayed::Ended;
        if (is_dropped_holder_line(line)) continue;
        relayed += line.size();
        if (!link_->send(std::move(line))) return Relayed::Ended;
    }
    return Relayed::More;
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
        if (link_->over_cap()) {
            // The broadcast keeps nothing for it: what it skips is sent
            // from `recent` once it reads again.
            link_->wait(next_duty());
            continue;
        }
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
    auto link = std::make_shared<SocketLink>(socket, host.post, host_context->clock);
    link->read_next();
    auto attachment =
        std::make_shared<Attachment>(std::move(call), host_context->gate, host_context->work_stop.get_token(),
                                     std::move(held), link, timings);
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
