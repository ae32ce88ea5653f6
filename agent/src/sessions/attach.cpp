#include "sessions/attach.h"

#include <algorithm>
#include <chrono>
#include <utility>
#include <variant>

#include "base/text.h"
#include "core/log.h"
#include "host/admission/caller_admission.h"
#include "host/host_context.h"
#include "sessions/agent_sessions.h"
#include "sessions/attach_impl.h"
#include "sessions/attach_link.h"
#include "sessions/context.h"
#include "sessions/discovered/discovered_routes.h"
#include "sessions/frames.h"
#include "sessions/routes.h"

namespace telvoro {

namespace {

using std::chrono::milliseconds;

constexpr auto kShortestRecheck = milliseconds(50);
constexpr std::size_t kDroppedLineMax = 119;

constexpr std::string_view kReadOnlyText = "Read-only on this shared device: you can watch this session, not type into it.";

}  // namespace

namespace attach_detail {

// ------------------------------------------------------------ the attachment

Attachment::Attachment(AttachCall call, std::shared_ptr<DeviceGate> gate, std::stop_token host_stop,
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
      first_deadline_(clock_.now() + timings_.first_frame) {
    share_by_access();
}

// The end, however it came: the holder let go, the live count and its
// log line, the socket closed.
std::nullopt_t Attachment::finish() {
    link_->clear_wake();
    if (holder_) holder_->fd.reset();
    member_place_.let_go();
    if (live_) {
        live_ = false;
        --held_->live_attachments;
        log_info("agentic lumo: detached {}", truncate_utf8(session_->session_id, 14));
    }
    if (let_go_) link_->let_go();
    else link_->close();
    return std::nullopt;
}

std::nullopt_t Attachment::fail(std::string_view code, const std::string& message) {
    link_->send_error(code, message);
    return finish();
}

// ---------------------------------------------------------- first frame

std::optional<AttachTask::Wait> Attachment::first_step() {
    auto event = link_->take();
    if (auto* text = std::get_if<SocketLink::Text>(&event)) return begin(text->text);
    if (std::holds_alternative<SocketLink::Ended>(event) || clock_.now() >= first_deadline_) return finish();
    return wait_until(first_deadline_);
}

std::optional<AttachTask::Wait> Attachment::begin(const std::string& text) {
    const auto frame = parse_frame_object(text);
    if (!frame) return fail("AGENT-BAD-REQUEST", std::string(kFramesAreObjects));
    if (frame_text(*frame, "type") != "attach") return fail("AGENT-BAD-REQUEST", "attach first");
    // Only the numbers read later are kept: the rest of the frame goes with
    // the memory it was counted in.
    first_ = Json::object();
    for (const char* name : {"since", "cols", "rows"}) {
        const auto it = frame->find(name);
        if (it != frame->end() && (it->is_number() || it->is_string())) first_[name] = frame_whole_number(*frame, name);
    }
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

std::optional<AttachTask::Wait> Attachment::looking_step() {
    link_->clear_wake();
    if (link_->broken()) return finish();
    auto session = found_->take();
    if (!session) return wait_for_work();
    session_ = std::move(*session);
    return found();
}

std::optional<AttachTask::Wait> Attachment::found() {
    if (!session_) return fail("AGENT-NO-SESSION", "no session with that id");
    log_agentic_read_throttled(held_->read_log, user_, access_, "live session", session_->session_id);
    since_ = std::max<std::int64_t>(frame_whole_number(first_, "since"), 0);
    next_recheck_ = clock_.now() + recheck_every_;
    next_keep_alive_ = clock_.now() + timings_.keep_alive;
    if (!session_is_running(*session_)) return start_record();
    note_live();
    if (!owner()) {
        // Members hold a share of the holder's places, never every one: the
        // owner's own attach must find one. Beyond the share they are served
        // from the agent's record, which the mirror keeps up to date.
        member_place_ = MemberPlace::take(std::shared_ptr<MemberPlaces>(session_, &session_->member_places));
        if (!member_place_) return start_mirrored();
    }
    return start_live();
}

// A running session's attachment, on either path, counts as live.
void Attachment::note_live() {
    log_info("agentic lumo: attached {} (by {})", truncate_utf8(session_->session_id, 14), truncate_utf8(user_, 14));
    ++held_->live_attachments;
    live_ = true;
}

// ---------------------------------------------------------- client and duties

// Rules for every frame after the first; false ends the attachment.
bool Attachment::handle_client_text(const std::string& text, FrameTarget& target) {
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

std::string_view Attachment::drive_refusal_text() const {
    return session_->bypass ? "This session runs with bypassPermissions: only the device owner or a company admin "
                              "may type into it or stop it."
                            : "Only the member who started this session, the device owner or a company admin may "
                              "type into it or stop it.";
}

// The client's pending events; false ends the attachment. While frames
// for the holder still wait to go out, the client's wait too.
bool Attachment::drain_client(FrameTarget& target) {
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
bool Attachment::apply_check(const AdmissionOutcome<CallerRole>& outcome) {
    if (const auto* role = std::get_if<CallerRole>(&outcome)) {
        const auto level = static_cast<SessionAccess>(role->access);
        if (level != access_) {
            log_info("agentic lumo: an attached caller's access changed ({} -> {})", session_access_name(access_),
                     session_access_name(level));
            access_ = level;
            share_by_access();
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
bool Attachment::recheck_when_due() {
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
bool Attachment::keep_alive_when_due() {
    const auto now = clock_.now();
    if (now < next_keep_alive_) return true;
    next_keep_alive_ = now + timings_.keep_alive;
    if (now - link_->last_heard() > timings_.silence) {
        log_info("agentic lumo: an attached caller went silent; closing");
        let_go_ = true;
        return false;
    }
    link_->ping();
    return true;
}

// A caller holding more than it may (its cap, or its part of the shared cap)
// is given no more output (the holder keeps it); one that stays over for the
// product's 30 s without taking anything does not read, and is let go, which
// gives back what waited for it. Only taking clears it: a part that grew
// because others left does not. False ends the attachment.
bool Attachment::keeps_up() {
    const SocketLink::Backlog backlog = link_->backlog();
    if (behind_ && backlog.taken != behind_->taken) behind_.reset();
    if (!backlog.over) {
        if (behind_) behind_->over = false;
        return true;
    }
    const auto now = clock_.now();
    if (!behind_) behind_ = Behind{now, backlog.taken, true};
    behind_->over = true;
    if (now - behind_->since < timings_.behind) return true;
    log_info("agentic lumo: an attached caller stopped reading; closing");
    let_go_ = true;
    return false;
}

// The periodic duties; false ends the attachment.
bool Attachment::duties_when_due() { return recheck_when_due() && keep_alive_when_due() && keeps_up(); }

MonoTime Attachment::next_duty() const {
    MonoTime next = std::min(next_recheck_, next_keep_alive_);
    if (behind_ && behind_->over) next = std::min(next, behind_->since + timings_.behind);
    return next;
}

}  // namespace attach_detail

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
    link->meter_sending();
    link->read_next();
    auto attachment = std::make_shared<attach_detail::Attachment>(std::move(call), host_context->gate,
                                                                  host_context->work_stop.get_token(),
                                                                  std::move(held), link, *host.runner, timings);
    if (auto started = host.runner->start(std::move(attachment)); !started) {
        log_warn("agentic lumo: no attach runner: {}", started.error().message);
        link->close();
    }
}

}  // namespace telvoro
