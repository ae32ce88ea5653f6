/*
 * Adapts the free functions that launch, read and stop tel-vipd to the VipdSupervisor interface.
 * attach comes first, since it supplies the layout, the line callback and the slot that a launch
 * uses. A launch leaves the control in the record, and the other calls work through it or do
 * nothing without it. The slot shows the same control to its other holders under its own mutex.
 */
#include "app/vipd_binding.h"

#include <mutex>

#include "vip/lumo_stats.h"
#include "vip/vipd_launch.h"

namespace telvoro {

namespace {

// A duty other than "run" or "stop" maps to Leave.
VipdMode mode_for(std::string_view duty) {
    if (duty == "run") return VipdMode::Start;
    if (duty == "stop") return VipdMode::Cleanup;
    return VipdMode::Leave;
}

class VipdSupervisorBinding final : public VipdSupervisor {
public:
    void attach(const InstallLayout& layout, std::shared_ptr<VipdSlot> slot) override {
        record_.layout = layout;
        record_.line_callback = lumostats_line_callback(agent_lumo_stats());
        slot_ = std::move(slot);
    }

    void launch_or_adopt_vipd(std::string_view duty) override {
        const bool had = record_.control != nullptr;
        telvoro::launch_or_adopt_vipd(record_, mode_for(duty));
        // Publishes only when this call brought the first control; a repeated launch leaves the
        // slot alone.
        if (!had && record_.control && slot_) {
            std::lock_guard lock(slot_->mutex);
            slot_->control = record_.control;
        }
    }

    bool supervisor_running() const override { return record_.control != nullptr; }

    void send_network_event() override {
        if (record_.control) record_.control->send(vipd_event::NetworkChanged{});
    }

    std::optional<VipdSupervisorState> read_vipd_supervisor_state() const override {
        if (!record_.control) return std::nullopt;
        const VipdPublishedState s = telvoro::read_vipd_supervisor_state(*record_.control);
        VipdSupervisorState out;
        out.session = s.session;
        out.clients = s.lumo_in_clients;
        if (s.pid) out.pid = static_cast<pid_t>(*s.pid);
        return out;
    }

    void hand_over_vipd() override {
        if (auto control = release()) telvoro::hand_over_vipd(*control);
    }

    void stop_vipd_supervisor() override {
        if (auto control = release()) telvoro::stop_vipd_supervisor(*control);
    }

private:
    // Clears the slot before the caller hands over or stops, so no one picks up a control on its
    // way out. The exchange empties the record, so a second release returns null and a stop after
    // a hand-over does nothing.
    std::shared_ptr<VipdControl> release() {
        if (slot_) {
            std::lock_guard lock(slot_->mutex);
            slot_->control.reset();
        }
        return std::exchange(record_.control, nullptr);
    }

    VipdLaunchRecord record_;
    std::shared_ptr<VipdSlot> slot_;
};

}  // namespace

std::shared_ptr<SharedLumoStats> agent_lumo_stats() {
    static const auto stats = std::make_shared<SharedLumoStats>();
    return stats;
}

std::unique_ptr<VipdSupervisor> new_vipd_supervisor() { return std::make_unique<VipdSupervisorBinding>(); }

}  // namespace telvoro
