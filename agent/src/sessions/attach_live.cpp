// The live path of an attachment: the holder connection of its own, the
// frames for the holder, and the output relayed a batch at a time, out of the
// one shared budget of processor time for callers without Owner access.

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <utility>

#include "base/text.h"
#include "core/log.h"
#include "sessions/attach_impl.h"
#include "sessions/context.h"
#include "sessions/frames.h"

namespace telvoro::attach_detail {

namespace {

constexpr auto kHolderAnswerWait = std::chrono::seconds(10);

}  // namespace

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
// the other attachments are seen to however fast the tool prints; without
// room for it the holder is not read, and keeps what the caller has yet to
// get. Callers without Owner access relay out of one shared budget of
// processor time, each batch paying what it took (what sending it costs is
// paid as it is sent); while it is spent their holders wait, and skip what
// they drop from their history.
std::optional<AttachTask::Wait> Attachment::live_step() {
    HolderTarget target(*this);
    if (!flush_holder() || !drain_client(target) || !duties_when_due()) return finish();
    const int fd = holder_->fd.get();
    const short out = holder_out_.empty() ? 0 : POLLOUT;
    if (!link_->room()) return wait_until(next_duty(), out != 0 ? fd : -1, out);
    const MonoTime now = clock_.now();
    SharedRelay& shared = *runner_.shared();
    const bool budgeted = !owner();
    if (budgeted && !shared.budget.allows(now)) {
        return wait_until(std::min(next_duty(), shared.budget.ready_at(now)), out != 0 ? fd : -1, out);
    }
    const auto began = budgeted ? shared.meter() : std::chrono::nanoseconds(0);
    const Relayed result = relay_batch();
    if (budgeted) shared.budget.spend(shared.meter() - began);
    if (result == Relayed::Ended) return finish();
    if (result == Relayed::More) return wait_until(now, fd, static_cast<short>(POLLIN | out));
    return wait_until(next_duty(), fd, static_cast<short>(POLLIN | out));
}

Attachment::Relayed Attachment::relay_batch() {
    std::string line;
    for (std::size_t relayed = 0; relayed < kRelayBatchBytes && link_->room();) {
        const LineReader::Got got = lines_->next(line);
        if (got == LineReader::Got::Nothing) return Relayed::Drained;
        if (got == LineReader::Got::Ended) return Relayed::Ended;
        if (is_dropped_holder_line(line)) continue;
        relayed += line.size();
        if (!link_->send(std::move(line))) return Relayed::Ended;
    }
    return Relayed::More;
}

}  // namespace telvoro::attach_detail
