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
    if (!link_->send(to_wire_json(record_attached_frame(snapshot_session_status(*session_))))) return finish();
    highest_sent_ = static_cast<std::uint64_t>(since_);
    phase_ = Phase::Mirrored;
    return mirrored_step();
}

std::optional<AttachTask::Wait> Attachment::mirrored_step() {
    RecordTarget target(*session_, *link_);
    if (!drain_client(target) || !duties_when_due()) return finish();
    if (link_->over_cap() || exit_sent_) return wait_until(next_duty());
    const MonoTime now = clock_.now();
    RelayBudget& budget = runner_.shared_budget();
    const std::size_t limit = budget.allowance(now);
    if (limit == 0) return wait_until(std::min(next_duty(), budget.ready_at(now)));
    // The exit is looked at first: output the record took before it is
    // then all there to send ahead of it.
    const auto code = session_->exit_watch.get();
    std::size_t data = 0;
    std::size_t relayed = 0;
    bool sent = true;
    for (const OutputChunk& chunk : session_output_since(*session_, highest_sent_, limit)) {
        data += chunk.data.size();
        std::string frame = output_frame_text(chunk);
        relayed += frame.size();
        highest_sent_ = chunk.seq;
        if (!(sent = link_->send(std::move(frame)))) break;
    }
    budget.spend(relayed);
    if (!sent) return finish();
    if (data >= limit) return wait_until(now);
    if (code) {
        if (!link_->send(exit_frame_text(*code))) return finish();
        exit_sent_ = true;
        return wait_until(next_duty());
    }
    return wait_until(std::min(next_duty(), now + kMirroredPollStep));
}

}  // namespace telvoro::attach_detail
