// A member's attachment to a running session beyond the members' share of
// its holder's places: served from the agent's record of the session, which
// the mirror keeps, a window at a time out of the one shared budget for
// callers without Owner access. What the record dropped before a slow caller
// got it is skipped, as a holder skips what it drops from its history.

#include <algorithm>
#include <chrono>

#include "sessions/attach_impl.h"

namespace telvoro::attach_detail {

namespace {

// How often the record is looked at for new output while the tool runs.
constexpr auto kMirroredPollStep = milliseconds(50);

}  // namespace

std::optional<AttachTask::Wait> Attachment::start_mirrored() {
    const StatusSnapshot status = snapshot_session_status(*session_);
    if (!link_->send(to_wire_json(record_attached_frame(status)))) return finish();
    // As the holder does: a "since" ahead of the session's output means from
    // now on.
    highest_sent_ = std::min(static_cast<std::uint64_t>(since_), status.seq);
    phase_ = Phase::Mirrored;
    return mirrored_step();
}

std::optional<AttachTask::Wait> Attachment::mirrored_step() {
    RecordTarget target(*session_, *link_);
    if (!drain_client(target) || !duties_when_due()) return finish();
    if (exit_sent_ || !link_->room()) return wait_until(next_duty());
    const MonoTime now = clock_.now();
    SharedRelay& shared = *runner_.shared();
    if (!shared.budget.allows(now)) return wait_until(std::min(next_duty(), shared.budget.ready_at(now)));
    const auto began = shared.meter();
    // The exit is looked at first: output the record took before it is
    // then all there to send ahead of it.
    const auto code = session_->exit_watch.get();
    std::size_t data = 0;
    bool sent = true;
    for (const OutputChunk& chunk : session_output_since(*session_, highest_sent_, kRelayBatchBytes)) {
        data += chunk.data.size();
        highest_sent_ = chunk.seq;
        if (!(sent = link_->send(output_frame_text(chunk)))) break;
    }
    shared.budget.spend(shared.meter() - began);
    if (!sent) return finish();
    if (data >= kRelayBatchBytes) return wait_until(now);
    if (code) {
        if (!link_->send(exit_frame_text(*code))) return finish();
        exit_sent_ = true;
        return wait_until(next_duty());
    }
    return wait_until(std::min(next_duty(), now + kMirroredPollStep));
}

}  // namespace telvoro::attach_detail
