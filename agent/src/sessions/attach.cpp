#include "sessions/attach.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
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
#include "core/log.h"
#include "host/answers.h"
#include "host/caller_admission.h"
#include "sessions/frames.h"

namespace telvoro {

namespace {

using std::chrono::milliseconds;

constexpr auto kHolderAnswerWait = std::chrono::seconds(10);
constexpr auto kShortestRecheck = milliseconds(50);
// How often the record path looks at the broadcast until the exit is sent.
constexpr auto kRecordPollStep = milliseconds(50);
constexpr std::size_t kDroppedLineMax = 119;
// The owner's holder output relayed in one step, between two looks at the
// client, the timed duties and the other attachments.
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

using HolderLink = std::optional<SessionConnection>;

// One attachment, stepped by a loop thread of the runner: each step does
// what can be done without blocking and says what it waits for next. What
// may block runs on the runner's work threads and rings the link when done.
class Attachment final : public AttachTask {
public:
    Attachment(AttachCall call, std::shared_ptr<DeviceGate> gate, std::stop_token host_stop,
               std::shared_ptr<SessionsContext> held, std::shared_ptr<SocketLink> link, AttachRunner& runner,
               const AttachTimings& timings)
        : call_(std::move(call)),
          gate_(std::move(gate)),
          host_stop_(std::move(host_stop)),
          held_(std::move(held)),
          link_(std::move(link)),
          runner_(runner),
          clock_(link_->clock()),
          timings_(timings),
          user_(call_.account_id.value_or("")),
          access_(static_cast<SessionAccess>(call_.access)),
          recheck_every_(std::max<milliseconds>(held_->access_recheck, kShortestRecheck)),
          first_deadline_(clock_.now() + timings_.first_frame) {}

    std::optional<Wait> step() override {
        switch (phase_) {
            case Phase::First: return first_step();
            case Phase::Looking: return looking_step();
            case Phase::Connecting: return connecting_step();
            case Phase::Answer: return answer_step();
            case Phase::Live: return live_step();
            case Phase::Record: return record_step();
        }
        return std::nullopt;
    }

    void wake() override { link_->end(); }

private:
    enum class Phase { First, Looking, Connecting, Answer, Live, Record };

    Wait wait_until(MonoTime deadline, int fd = -1, short events = 0) const {
        return Wait{deadline, &clock_, link_->wake_fd(), fd, events};
    }
    // While a blocking step runs: its end rings the link.
    Wait wait_for_work() const { return wait_until(clock_.now() + std::chrono::seconds(60)); }
    bool owner() const { return access_ == SessionAccess::Owner; }

    // The end, however it came: the holder let go, the live count and its
    // log line, the socket closed.
    std::nullopt_t finish() {
        link_->clear_wake();
        if (holder_) holder_->fd.reset();
        if (live_) {
            live_ = false;
            --held_->live_attachments;
            log_info("agentic lumo: detached {}", truncate_utf8(session_->session_id, 14));
        }
        link_->close();
        return std::nullopt;
    }

    std::nullopt_t fail(std::string_view code, const std::string& message) {
        link_->send_error(code, message);
        return finish();
    }

    // ---------------------------------------------------------- first frame

    std::optional<Wait> first_step() {
        auto event = link_->take();
        if (auto* text = std::get_if<SocketLink::Text>(&event)) return begin(text->text);
        if (std::holds_alternative<SocketLink::Ended>(event) || clock_.now() >= first_deadline_) return finish();
        return wait_until(first_deadline_);
    }

    std::optional<Wait> begin(const std::string& text) {
        const auto frame = parse_frame_object(text);
        if (!frame) return fail("AGENT-BAD-REQUEST", std::string(kFramesAreObjects));
        if (frame_text(*frame, "type") != "attach") return fail("AGENT-BAD-REQUEST", "attach first");
        first_ = *frame;
        const std::string id = frame_text(*frame, "sessionId");
        session_ = lookup_held_session(held_->registry, id);
        if (session_) return found();
        // A miss reconciles with the sessions folder, which may take a while.
        phase_ = Phase::Looking;
        runner_.run_blocking(owner(), [held = held_, id, found = found_, link = link_] {
            found->put(find_held_session(*held, id));
            link->notify();
        });
        return wait_for_work();
    }

    std::optional<Wait> looking_step() {
        link_->clear_wake();
        if (link_->broken()) return finish();
        auto session = found_->take();
        if (!session) return wait_for_work();
        session_ = std::move(*session);
        return found();
    }

    std::optional<Wait> found() {
        if (!session_) return fail("AGENT-NO-SESSION", "no session with that id");
        log_agentic_read_throttled(held_->read_log, user_, access_, "live session", session_->session_id);
        since_ = std::max<std::int64_t>(frame_whole_number(first_, "since"), 0);
        next_recheck_ = clock_.now() + recheck_every_;
        next_keep_alive_ = clock_.now() + timings_.keep_alive;
        if (session_is_running(*session_)) return start_live();
        return start_record();
    }

    // ---------------------------------------------------------- client and duties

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

    // The client's pending events; false ends the attachment. While frames
    // for the holder still wait to go out, the client's wait too.
    bool drain_client(FrameTarget& target) {
        while (holder_out_.empty()) {
            auto event = link_->take();
            if (std::holds_alternative<SocketLink::Nothing>(event)) return true;
            if (std::holds_alternative<SocketLink::Ended>(event)) return false;
            if (!handle_client_text(std::get<SocketLink::Text>(event).text, target)) return false;
        }
        link_->clear_wake();
        return true;
    }

    // The outcome of a re-check; false ends the attachment.
    bool apply_check(const AdmissionOutcome<CallerRole>& outcome) {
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

    // The access re-check when it is due; false ends the attachment. It keeps
    // its own period: the keep-alive's is not moved by it. A known answer
    // is taken at once; a call to the service runs on a work thread, one at a
    // time, and its outcome is taken at a later step.
    bool recheck_when_due() {
        if (auto outcome = checked_->take()) {
            checking_ = false;
            if (!apply_check(*outcome)) return false;
        }
        if (clock_.now() < next_recheck_) return true;
        next_recheck_ = clock_.now() + recheck_every_;
        if (checking_) return true;
        if (!link_->host_alive()) return false;
        std::optional<std::string_view> credential;
        if (call_.credential) credential = *call_.credential;
        if (auto known = admit_agentic_caller_at_once(credential, *gate_)) return apply_check(*known);
        checking_ = true;
        runner_.run_blocking(owner(), [gate = gate_, credential = call_.credential, stop = host_stop_,
                                       checked = checked_, link = link_] {
            std::optional<std::string_view> given;
            if (credential) given = *credential;
            checked->put(admit_agentic_caller(given, *gate, stop));
            link->notify();
        });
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

    std::optional<Wait> start_live();
    std::optional<Wait> connecting_step();
    std::optional<Wait> answer_step();
    std::optional<Wait> live_step();
    bool write_holder(const Json& frame);
    bool flush_holder();
    enum class Relayed { Drained, More, Ended };
    Relayed relay_batch(std::size_t limit, std::size_t& relayed);
    std::optional<Wait> start_record();
    std::optional<Wait> record_step();
    bool send_record_output_after_sent();

    friend class HolderTarget;

    AttachCall call_;
    std::shared_ptr<DeviceGate> gate_;
    std::stop_token host_stop_;  // ends a re-check's call to the service when the host stops
    std::shared_ptr<SessionsContext> held_;
    std::shared_ptr<SocketLink> link_;
    AttachRunner& runner_;  // outlives every step: its threads run them
    const Clock& clock_;
    AttachTimings timings_;
    std::string user_;
    SessionAccess access_;
    milliseconds recheck_every_;
    Phase phase_ = Phase::First;
    MonoTime first_deadline_;
    Json first_;
    MonoTime next_recheck_;
    MonoTime next_keep_alive_;
    std::optional<MonoTime> behind_since_;
    std::shared_ptr<Handover<HeldSessionRef>> found_ = std::make_shared<Handover<HeldSessionRef>>();
    std::shared_ptr<Handover<AdmissionOutcome<CallerRole>>> checked_ =
        std::make_shared<Handover<AdmissionOutcome<CallerRole>>>();
    bool checking_ = false;
    HeldSessionRef session_;
    std::int64_t since_ = 0;
    // Live path.
    bool live_ = false;
    std::shared_ptr<Handover<HolderLink>> connected_ = std::make_shared<Handover<HolderLink>>();
    std::optional<SessionConnection> holder_;
    std::optional<LineReader> lines_;
    MonoTime answer_deadline_;
    std::string holder_out_;  // frames for the holder not yet taken by its socket
    // Record path.
    std::optional<OutputBroadcast::Receiver> receiver_;
    std::uint64_t lost_ = 0;
    std::uint64_t highest_sent_ = 0;
    bool exit_sent_ = false;
};

// ------------------------------------------------------------ live path

class HolderTarget final : public FrameTarget {
public:
    explicit HolderTarget(Attachment& attachment) : attachment_(attachment) {}
    bool input(const std::string& data) override { return write({{"type", "input"}, {"data", data}}); }
    bool signal(const std::string& name) override { return write({{"type", "signal"}, {"signal", name}}); }
    bool resize(std::int64_t cols, std::int64_t rows) override {
        return write({{"type", "resize"}, {"cols", cols}, {"rows", rows}});
    }

private:
    bool write(const Json& frame) { return attachment_.write_holder(frame); }
    Attachment& attachment_;
};

std::optional<AttachTask::Wait> Attachment::start_live() {
    log_info("agentic lumo: attached {} (by {})", truncate_utf8(session_->session_id, 14), truncate_utf8(user_, 14));
    ++held_->live_attachments;
    live_ = true;
    const bool drives = caller_may_drive(*session_, user_, access_);
    Json attach = {{"type", "attach"}, {"since", since_}, {"role", drives ? "app" : "watch"}};
    const std::int64_t cols = frame_whole_number(first_, "cols");
    const std::int64_t rows = frame_whole_number(first_, "rows");
    if (drives && cols > 0 && rows > 0) {
        attach["cols"] = cols;
        attach["rows"] = rows;
    }
    // Connecting waits while the holder's queue is full, and the attach is
    // written with the connection's write limit: both on a work thread.
    phase_ = Phase::Connecting;
    runner_.run_blocking(owner(), [sock = session_->sock, attach = std::move(attach), connected = connected_,
                                   link = link_] {
        HolderLink holder;
        if (auto made = connect_session_socket(sock); made && write_session_frame(*made, attach)) {
            holder = std::move(*made);
        }
        connected->put(std::move(holder));
        link->notify();
    });
    return wait_for_work();
}

std::optional<AttachTask::Wait> Attachment::connecting_step() {
    link_->clear_wake();
    if (link_->broken()) return finish();
    auto holder = connected_->take();
    if (!holder) return wait_for_work();
    if (!*holder) return fail("AGENT-NO-SESSION", "the session has ended");
    holder_ = std::move(**holder);
    lines_.emplace(holder_->fd.get());
    answer_deadline_ = clock_.now() + kHolderAnswerWait;
    phase_ = Phase::Answer;
    return answer_step();
}

std::optional<AttachTask::Wait> Attachment::answer_step() {
    link_->clear_wake();
    if (link_->broken()) return finish();
    std::string line;
    const LineReader::Got got = lines_->next(line);
    if (got == LineReader::Got::Nothing) {
        if (clock_.now() < answer_deadline_) return wait_until(answer_deadline_, holder_->fd.get(), POLLIN);
        return fail("AGENT-NO-SESSION", "the session did not answer");
    }
    const auto answer = got == LineReader::Got::Line ? parse_frame_object(line) : std::nullopt;
    if (!answer) return fail("AGENT-NO-SESSION", "the session did not answer");
    if (frame_text(*answer, "type") != "attached") {
        link_->send(line);
        return finish();
    }
    Json attached = *answer;
    attached["sessionId"] = session_->session_id;
    if (access_ == SessionAccess::ReadOnly) attached["readOnly"] = true;
    if (!link_->send(to_wire_json(attached))) return finish();
    phase_ = Phase::Live;
    return live_step();
}

bool Attachment::write_holder(const Json& frame) {
    holder_out_ += frame_line(frame);
    return flush_holder();
}

// Frames for the holder go as its socket takes them: a holder that is slow to
// read holds up this attachment's frames, never the loop.
bool Attachment::flush_holder() {
    while (!holder_out_.empty()) {
        const ssize_t sent =
            ::send(holder_->fd.get(), holder_out_.data(), holder_out_.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        holder_out_.erase(0, static_cast<std::size_t>(sent));
    }
    return true;
}

// Output is relayed a batch at a time, so the client, the timed duties and
// the other attachments are seen to however fast the tool prints; over the
// cap the holder is not read, and keeps what the caller has yet to get.
// Callers without Owner access relay out of one shared budget; while it is
// spent their holders wait, and skip what they drop from their history.
std::optional<AttachTask::Wait> Attachment::live_step() {
    HolderTarget target(*this);
    if (!flush_holder() || !drain_client(target) || !duties_when_due()) return finish();
    const int fd = holder_->fd.get();
    const short out = holder_out_.empty() ? 0 : POLLOUT;
    if (link_->over_cap()) return wait_until(next_duty(), out != 0 ? fd : -1, out);
    const MonoTime now = clock_.now();
    const std::size_t limit = owner() ? kRelayBatchBytes : runner_.shared_budget().allowance(now);
    if (limit == 0) {
        const MonoTime ready = std::min(next_duty(), runner_.shared_budget().ready_at(now));
        return wait_until(ready, out != 0 ? fd : -1, out);
    }
    std::size_t relayed = 0;
    const Relayed result = relay_batch(limit, relayed);
    if (!owner()) runner_.shared_budget().spend(relayed);
    if (result == Relayed::Ended) return finish();
    if (result == Relayed::More) return wait_until(now, fd, static_cast<short>(POLLIN | out));
    return wait_until(next_duty(), fd, static_cast<short>(POLLIN | out));
}

Attachment::Relayed Attachment::relay_batch(std::size_t limit, std::size_t& relayed) {
    std::string line;
    while (relayed < limit && !link_->over_cap()) {
        const LineReader::Got got = lines_->next(line);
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

std::optional<AttachTask::Wait> Attachment::start_record() {
    std::vector<OutputChunk> replay;
    StatusSnapshot status;
    {
        std::lock_guard lock(session_->status_lock);
        receiver_.emplace(session_->output.subscribe());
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
    if (!link_->send(to_wire_json(attached))) return finish();
    highest_sent_ = static_cast<std::uint64_t>(since_);
    for (const OutputChunk& chunk : replay) {
        if (!link_->send(output_frame_text(chunk))) return finish();
        highest_sent_ = std::max(highest_sent_, chunk.seq);
    }
    if (status.exit_code) {
        if (!link_->send(exit_frame_text(*status.exit_code))) return finish();
        exit_sent_ = true;
    }
    lost_ = receiver_->lost();
    phase_ = Phase::Record;
    return record_step();
}

// Until the exit is sent the broadcast is looked at every poll step; after
// it nothing more can come, and only the client and the duties are waited on.
std::optional<AttachTask::Wait> Attachment::record_step() {
    RecordTarget target(*session_, *link_);
    if (!drain_client(target) || !duties_when_due()) return finish();
    if (link_->over_cap()) {
        // The broadcast keeps nothing for it: what it skips is sent from
        // `recent` once it reads again.
        return wait_until(next_duty());
    }
    if (exit_sent_) return wait_until(next_duty());
    for (std::size_t taken = 0; taken < OutputBroadcast::kCapacity && !link_->over_cap(); ++taken) {
        auto chunk = receiver_->next(milliseconds(0));
        if (!chunk) break;
        if (receiver_->lost() != lost_) {
            lost_ = receiver_->lost();
            if (!send_record_output_after_sent()) return finish();
        }
        if (chunk->seq > highest_sent_) {
            if (!link_->send(output_frame_text(*chunk))) return finish();
            highest_sent_ = chunk->seq;
        }
    }
    if (const auto code = session_->exit_watch.get()) {
        if (!send_record_output_after_sent() || !link_->send(exit_frame_text(*code))) return finish();
        exit_sent_ = true;
        return wait_until(next_duty());
    }
    return wait_until(std::min(next_duty(), clock_.now() + kRecordPollStep));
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
    auto attachment = std::make_shared<Attachment>(std::move(call), host_context->gate,
                                                   host_context->work_stop.get_token(), std::move(held), link,
                                                   *host.runner, timings);
    if (auto started = host.runner->start(std::move(attachment)); !started) {
        log_warn("agentic lumo: no attach runner: {}", started.error().message);
        link->close();
    }
}

}  // namespace telvoro
