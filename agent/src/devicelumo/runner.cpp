// The runner's records and the steps that stop tunnels. Choosing and
// connecting targets comes with the tunnels; until then a tick only keeps
// every tunnel down while the config holds none up.

#include "devicelumo/service_state.h"

namespace telvoro::devicelumo {

void stop_target(LumoServiceState& state, const std::string& device_id) {
    if (state.connector) state.connector->drop_target(device_id);
    state.connected_targets.erase(device_id);
    state.retry_states[device_id] = RetryIdle{};
    if (auto it = state.target_states.find(device_id); it != state.target_states.end()) it->second.mode = "standby";
}

void stop_all_targets(LumoServiceState& state) {
    const auto connected = state.connected_targets;
    for (const auto& id : connected) stop_target(state, id);
}

void tick_runner(LumoServiceState& state, std::uint64_t now) {
    if (!state.config) return;
    if (state.config->status != ConfigStatus::active || state.config->targets.empty() || now < state.paused_until) {
        stop_all_targets(state);
        return;
    }
    if (!state.connector && state.identity && state.device_key && state.connector_factory) {
        state.connector = state.connector_factory(*state.identity, *state.device_key);
    }
    if (state.connector) {
        state.connector->refresh_routes();
        // Nothing records inbound flows yet; the reports are taken so none pile up.
        (void)state.connector->take_inbound_reports();
    }
}

}  // namespace telvoro::devicelumo
