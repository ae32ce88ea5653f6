#pragma once
// Inside an attachment only: its state and the steps it takes, shared by its
// rooms: the first frame, the client and the duties (attach.cpp), the live
// path and its output relay (attach_live.cpp), the record path
// (attach_record.cpp).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/json.h"
#include "host/admission/caller_admission.h"
#include "host/routes/route_neighbours.h"
#include "sessions/attach.h"
#include "sessions/attach_link.h"
#include "sessions/attach_runner.h"
#include "sessions/frames.h"
#include "sessions/holder_places.h"
#include "sessions/registry.h"

namespace telvoro::attach_detail {

using std::chrono::milliseconds;

// Output relayed in one step, between two looks at the client, the timed
// duties and the other attachments.
inline constexpr std::size_t kRelayBatchBytes = 256 * 1024;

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

// Client frames acting on the agent's record of the session.
class RecordTarget final : public FrameTarget {
public:
    RecordTarget(HeldSession& session, SocketLink& link) : session_(session), link_(link) {}
    bool input(const std::string& data) override;
    bool signal(const std::string& name) override;
    bool resize(std::int64_t, std::int64_t) override { return true; }

private:
    HeldSession& session_;
    SocketLink& link_;
};

// One attachment, stepped by a loop thread of the runner: each step does
// what can be done without blocking and says what it waits for next. What
// may block runs on the runner's work threads and rings the link when done.
class Attachment final : public AttachTask {
public:
    Attachment(AttachCall call, std::shared_ptr<DeviceGate> gate, std::stop_token host_stop,
               std::shared_ptr<SessionsContext> held, std::shared_ptr<SocketLink> link, AttachRunner& runner,
               const AttachTimings& timings);

    std::optional<Wait> step() override {
        switch (phase_) {
            case Phase::First: return first_step();
            case Phase::Looking: return looking_step();
            case Phase::Connecting: return connecting_step();
            case Phase::Answer: return answer_step();
            case Phase::Live: return live_step();
            case Phase::Record: return record_step();
            case Phase::Mirrored: return mirrored_step();
        }
        return std::nullopt;
    }

    void wake() override { link_->end(); }

private:
    enum class Phase { First, Looking, Connecting, Answer, Live, Record, Mirrored };

    Wait wait_until(MonoTime deadline, int fd = -1, short events = 0) const {
        return Wait{deadline, &clock_, link_->wake_fd(), fd, events};
    }
    // While a blocking step runs: its end rings the link.
    Wait wait_for_work() const { return wait_until(clock_.now() + std::chrono::seconds(60)); }
    bool owner() const { return access_ == SessionAccess::Owner; }
    // Callers without Owner access share the runner's relay budget and cap.
    void share_by_access() { link_->share(owner() ? nullptr : runner_.shared()); }

    // The end and the first frame, the client and the duties (attach.cpp).
    std::nullopt_t finish();
    std::nullopt_t fail(std::string_view code, const std::string& message);
    std::optional<Wait> first_step();
    std::optional<Wait> begin(const std::string& text);
    std::optional<Wait> looking_step();
    std::optional<Wait> found();
    void note_live();
    bool handle_client_text(const std::string& text, FrameTarget& target);
    std::string_view drive_refusal_text() const;
    bool drain_client(FrameTarget& target);
    bool apply_check(const AdmissionOutcome<CallerRole>& outcome);
    bool recheck_when_due();
    bool keep_alive_when_due();
    bool keeps_up();
    bool duties_when_due();
    MonoTime next_duty() const;

    // The live path (attach_live.cpp).
    std::optional<Wait> start_live();
    std::optional<Wait> connecting_step();
    std::optional<Wait> answer_step();
    std::optional<Wait> live_step();
    bool write_holder(const Json& frame);
    bool flush_holder();
    enum class Relayed { Drained, More, Ended };
    Relayed relay_batch();
    // The record path (attach_record.cpp).
    std::optional<Wait> start_record();
    Json record_attached_frame(const StatusSnapshot& status) const;
    std::optional<Wait> record_step();
    std::optional<Wait> replay_from_record(std::optional<std::int32_t> exit);
    std::optional<Wait> replay_batch();
    bool send_record_output_after_sent();
    // A running session served from its record (attach_mirrored.cpp).
    std::optional<Wait> start_mirrored();
    std::optional<Wait> mirrored_step();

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
    // Since when the caller has held more than it may without taking
    // anything, what it had taken then, and whether it was over at the last
    // look.
    struct Behind {
        MonoTime since;
        std::uint64_t taken = 0;
        bool over = false;
    };
    std::optional<Behind> behind_;
    // Let go (it stopped reading, or went silent): its socket ends at once.
    bool let_go_ = false;
    std::shared_ptr<Handover<HeldSessionRef>> found_ = std::make_shared<Handover<HeldSessionRef>>();
    std::shared_ptr<Handover<AdmissionOutcome<CallerRole>>> checked_ =
        std::make_shared<Handover<AdmissionOutcome<CallerRole>>>();
    bool checking_ = false;
    HeldSessionRef session_;
    std::int64_t since_ = 0;
    // A live session: counted, and logged at its end.
    bool live_ = false;
    // A member's holder place, held on the live path.
    MemberPlace member_place_;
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
    // A member's replay still going out a batch at a time, and the exit to
    // send once it is out.
    bool replaying_ = false;
    std::optional<std::int32_t> replay_exit_;
};

}  // namespace telvoro::attach_detail
