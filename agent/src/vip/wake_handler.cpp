#include "vip/wake_handler.h"

#include <fmt/format.h>

#include "base/text.h"
#include "core/log.h"

namespace telvoro {

namespace {

using namespace std::chrono_literals;

constexpr std::uint16_t kScreenPort = 5900;
constexpr auto kProbeAgain = 60s;

WakeAnswer failed(std::string text) { return std::unexpected(std::move(text)); }

}  // namespace

VipWakeHandler::VipWakeHandler(VipWakeSetup setup)
    : setup_(std::move(setup)), clock_(setup_.clock != nullptr ? *setup_.clock : real_clock()) {
    if (!setup_.others) setup_.others = std::make_shared<LeastEventHandler>(setup_.agent_cli, setup_.probe, clock_);
}

CapabilitySnapshot VipWakeHandler::capability_snapshot() {
    CapabilitySnapshot snapshot;
    if (auto offer = setup_.agent_cli ? setup_.agent_cli() : std::nullopt) {
        snapshot.agent_cli_offered = true;
        snapshot.agent_cli_port = offer->port;
        snapshot.agent_cli_sessions = saturating_cast<std::uint32_t>(offer->held_sessions);
    }
    std::lock_guard lock(cache_mutex_);
    const MonoTime now = clock_.now();
    if (!probed_at_ || now - *probed_at_ >= kProbeAgain) {
        lumo_out_ = setup_.lumo_out_available && setup_.lumo_out_available();
        screen_ = probe_local_port(kScreenPort);
        probed_at_ = now;
    }
    snapshot.screen_state = screen_ ? ScreenState::Available : ScreenState::Unavailable;
    snapshot.screen_port_known = screen_;
    snapshot.screen_port = kScreenPort;
    snapshot.lumo_out_offered = lumo_out_;
    return snapshot;
}

bool VipWakeHandler::probe_local_port(std::uint16_t port) { return setup_.probe && setup_.probe(port); }

std::optional<std::string> VipWakeHandler::prepare_vipd() {
    // The slot's lock is held only to take the reference; the wait is outside it.
    std::shared_ptr<VipdControl> control = setup_.vipd ? setup_.vipd() : nullptr;
    if (!control) return "tel-vipd is not supervised on this device right now";
    auto ready = prepare_vipd_for_wake(*control, setup_.wake_wait);
    if (ready) return std::nullopt;
    return ready.error().empty() ? "tel-vipd did not come up" : ready.error();
}

WakeAnswer VipWakeHandler::carry_out_wake(const Wake& wake, const TaskContext&) {
    std::optional<std::string> failure;
    switch (wake.target.kind) {
        case WakeTargetKind::Screen:
            if (!probe_local_port(kScreenPort)) return failed("Screen sharing is not switched on on this device");
            if (auto error = prepare_vipd()) {
                failure = fmt::format("Screen sharing did not start on this device ({})", *error);
            }
            break;
        case WakeTargetKind::Port:
            if (!wake.target_port || *wake.target_port < 1 || *wake.target_port > 65535) {
                return failed("The wake asked for a port and carried none");
            }
            if (auto error = prepare_vipd()) {
                failure = fmt::format("Port {} could not be reached on this device ({})", *wake.target_port, *error);
            }
            break;
        case WakeTargetKind::Vip:
            if (auto error = prepare_vipd()) failure = fmt::format("The virtual IP daemon did not come up ({})", *error);
            break;
        case WakeTargetKind::Join:
        case WakeTargetKind::Other:
            return failed(fmt::format("This device cannot start a '{}' connection", wake_target_kind_name(wake.target)));
    }
    if (!failure) return std::optional<std::string>{};
    log_warn("wake {} ({}) not started: {}", replace_control_chars(wake.request_id),
             replace_control_chars(wake_target_kind_name(wake.target)), replace_control_chars(*failure));
    return failed(std::move(*failure));
}

bool VipWakeHandler::start_lumoout(const LumoOutRequest& request, const TaskContext& task) {
    return setup_.others->start_lumoout(request, task);
}

void VipWakeHandler::lumolink_changed(LumoLinkCause cause, const BridgeContext& context,
                                      const BridgeSession& session) {
    setup_.others->lumolink_changed(cause, context, session);
}

WakeAnswer VipWakeHandler::start_join_wake(const Wake& wake, const TaskContext& task) {
    return setup_.others->start_join_wake(wake, task);
}

bool VipWakeHandler::on_join_withdrawn(const std::string& request_id) {
    return setup_.others->on_join_withdrawn(request_id);
}

void VipWakeHandler::control_automation(const AutomationControl& control) {
    setup_.others->control_automation(control);
}

}  // namespace telvoro
