#pragma once
// The bridge's handler on a device that supervises tel-vipd: what the device
// offers (screen sharing, the agent CLI and its sessions), local port probes,
// and the service's wakes for screen sharing, a port or the virtual IP, each
// carried out by making sure tel-vipd runs and is bridge connected. The other
// pushed operations go to the handler given for them.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/clock.h"
#include "service/event_handler.h"
#include "vip/vipd_control.h"

namespace telvoro {

struct VipWakeSetup {
    AgentCliSource agent_cli;
    // The supervisor's handle while one runs; taken under its slot's lock.
    std::function<std::shared_ptr<VipdControl>()> vipd;
    // Whether the Lumo-out backend offers Lumo-outs; empty without a manager.
    std::function<bool()> lumo_out_available;
    LeastEventHandler::PortProbe probe = probe_loopback_port;
    const Clock* clock = nullptr;
    std::chrono::milliseconds wake_wait{90'000};
    // Lumo-out, Lumo Link, join and automation control.
    std::shared_ptr<BridgeEventHandler> others;
};

class VipWakeHandler final : public BridgeEventHandler {
public:
    explicit VipWakeHandler(VipWakeSetup setup);

    CapabilitySnapshot capability_snapshot() override;
    bool probe_local_port(std::uint16_t port) override;
    WakeAnswer carry_out_wake(const Wake& wake, const TaskContext& task) override;
    bool start_lumoout(const LumoOutRequest& request, const TaskContext& task) override;
    void lumolink_changed(LumoLinkCause cause, const BridgeContext& context, const BridgeSession& session) override;
    WakeAnswer start_join_wake(const Wake& wake, const TaskContext& task) override;
    bool on_join_withdrawn(const std::string& request_id) override;
    void control_automation(const AutomationControl& control) override;

private:
    // Empty on success, else the failure's text.
    std::optional<std::string> prepare_vipd();

    VipWakeSetup setup_;
    const Clock& clock_;
    std::mutex cache_mutex_;  // held across the screen probe
    std::optional<MonoTime> probed_at_;
    bool screen_ = false;
    bool lumo_out_ = false;
};

}  // namespace telvoro
