// The record path of an attachment: a finished session replayed from the
// agent's record, then its broadcast followed until the exit is sent.

#include <algorithm>
#include <chrono>
#include <mutex>
#include <vector>

#include "base/text.h"
#include "sessions/attach_impl.h"

namespace telvoro::attach_detail {

// ------------------------------------------------------------ record path

namespace {

// How often the record path looks at the broadcast until the exit is sent.
constexpr auto kRecordPollStep = milliseconds(50);

}  // namespace

bool RecordTarget::input(const std::string& data) {
    send_session_input(session_, data);
    return true;
}

bool RecordTarget::signal(const std::string& name) {
    if (to_lower_ascii(name) == "sigint") {
        send_session_interrupt(session_);
        return true;
    }
    return link_.send_error("AGENT-BAD-REQUEST", "only SIGINT can be sent to a session");
}

bool Attachment::send_record_output_after_sent() {
    for (const OutputChunk& chunk : session_output_since(*session_, highest_sent_)) {
        if (!link_->send(output_frame_text(chunk))) return false;
        highest_sent_ = std::max(highest_sent_, chunk.seq);
    }
    return true;
}

Json Attachment::record_attached_frame(const StatusSnapshot& status) const {
    Json attached = {{"type", "attached"},
                     {"sessionId", session_->session_id},
                     {"state", session_state_name(status.state)},
                     {"cols", status.cols},
                     {"rows", status.rows},
                     {"seq", status.seq}};
    if (access_ == SessionAccess::ReadOnly) attached["readOnly"] = true;
    return attached;
}

std::optional<AttachTask::Wait> Attachment::start_record() {
    std::vector<OutputChunk> replay;
    StatusSnapshot status;
    {
        std::lock_guard lock(session_->status_lock);
        receiver_.emplace(session_->output.subscribe());
        if (owner()) {
            for (const OutputChunk& chunk : session_->status.recent) {
                if (chunk.seq > static_cast<std::uint64_t>(since_)) replay.push_back(chunk);
            }
        }
        status = {session_->status.exit_code, session_->status.seq, session_->status.cols, session_->status.rows,
                  session_->status.state};
    }
    if (!link_->send(to_wire_json(record_attached_frame(status)))) return finish();
    highest_sent_ = static_cast<std::uint64_t>(since_);
    phase_ = Phase::Record;
    if (!owner()) {
        // What a member gets of the record goes as room allows, as live
        // output does: many members replaying a full record would otherwise
        // queue all of it each, at once.
        return replay_from_record(status.exit_code);
    }
    for (const OutputChunk& chunk : replay) {
        if (!link_->send(output_frame_text(chunk))) return finish();
        highest_sent_ = std::max(highest_sent_, chunk.seq);
    }
    if (status.exit_code) {
        if (!link_->send(exit_frame_text(*status.exit_code))) return finish();
        exit_sent_ = true;
    }
    lost_ = receiver_->lost();
    return record_step();
}

// A member catches up from the record a batch at a time, as it began, and
// then sends `exit` if there is one.
std::optional<AttachTask::Wait> Attachment::replay_from_record(std::optional<std::int32_t> exit) {
    replaying_ = true;
    replay_exit_ = exit;
    return wait_until(clock_.now());
}

// One batch of a member's replay out of the shared budget, while there is
// room for it. Once the record has nothing after what was sent, the exit
// goes if one is due, and the broadcast is followed as for the owner: what it
// brought meanwhile is in the record, and was replayed.
std::optional<AttachTask::Wait> Attachment::replay_batch() {
    const MonoTime now = clock_.now();
    SharedRelay& shared = *runner_.shared();
    const bool budgeted = !owner();  // one whose access became the owner's pays nothing
    if (budgeted && !shared.budget.allows(now)) {
        return wait_until(std::min(next_duty(), shared.budget.ready_at(now)));
    }
    const auto began = budgeted ? shared.meter() : std::chrono::nanoseconds(0);
    const auto chunks = session_output_since(*session_, highest_sent_, kRelayBatchBytes);
    bool sent = true;
    for (const OutputChunk& chunk : chunks) {
        if (&chunk != &chunks.front() && !link_->room()) break;
        if (!(sent = link_->send(output_frame_text(chunk)))) break;
        highest_sent_ = chunk.seq;
    }
    if (budgeted) shared.budget.spend(shared.meter() - began);
    if (!sent) return finish();
    if (!chunks.empty()) return wait_until(now);
    replaying_ = false;
    lost_ = receiver_->lost();
    if (replay_exit_) {
        if (!link_->send(exit_frame_text(*replay_exit_))) return finish();
        exit_sent_ = true;
    }
    return wait_until(now);
}

// Until the exit is sent the broadcast is looked at every poll step; after
// it nothing more can come, and only the client and the duties are waited on.
std::optional<AttachTask::Wait> Attachment::record_step() {
    RecordTarget target(*session_, *link_);
    if (!drain_client(target) || !duties_when_due()) return finish();
    if (!link_->room()) {
        // The broadcast keeps nothing for it: what it skips is sent from
        // `recent` once it reads again.
        return wait_until(next_duty());
    }
    if (replaying_) return replay_batch();
    if (exit_sent_) return wait_until(next_duty());
    for (std::size_t taken = 0; taken < OutputBroadcast::kCapacity && link_->room(); ++taken) {
        auto chunk = receiver_->next(milliseconds(0));
        if (!chunk) break;
        if (receiver_->lost() != lost_) {
            lost_ = receiver_->lost();
            // What it skipped is in `recent`, this chunk too.
            if (!owner()) return replay_from_record(std::nullopt);
            if (!send_record_output_after_sent()) return finish();
        }
        if (chunk->seq > highest_sent_) {
            if (!link_->send(output_frame_text(*chunk))) return finish();
            highest_sent_ = chunk->seq;
        }
    }
    if (const auto code = session_->exit_watch.get()) {
        if (!owner()) return replay_from_record(code);
        if (!send_record_output_after_sent() || !link_->send(exit_frame_text(*code))) return finish();
        exit_sent_ = true;
        return wait_until(next_duty());
    }
    return wait_until(std::min(next_duty(), clock_.now() + kRecordPollStep));
}

}  // namespace telvoro::attach_detail
