/*
 * Compares a fresh config with the held one and, when they differ, logs it, stores it in
 * config.json and stops the tunnels that no longer fit. Retry bookkeeping is then cleared for
 * whatever changed. The held config is replaced last, because the comparisons need it; no tunnel
 * is started here.
 */
#include "devicelumo/apply.h"

#include <algorithm>
#include <set>

#include "base/text.h"
#include "core/log.h"

namespace telvoro::devicelumo {

namespace {

// Equal versions settle it without a look at the contents. If either version is empty, the
// serialised forms are compared instead.
bool unchanged_config(const LumoConfig& held, const LumoConfig& fresh) {
    if (held.config_version.empty() || fresh.config_version.empty()) {
        return serialize_lumo_config(held) == serialize_lumo_config(fresh);
    }
    return held.config_version == fresh.config_version;
}

// The targets whose tunnel may stay: same reach, routing and inbound id in the same mode.
std::set<std::string> unchanged_targets(const std::optional<LumoConfig>& held, const LumoConfig& fresh) {
    std::set<std::string> same;
    if (!held || held->multi_mode != fresh.multi_mode) return same;
    for (const auto& t : fresh.targets) {
        const bool kept = std::ranges::any_of(held->targets, [&](const LumoTarget& old) {
            return old.device_id == t.device_id && old.reach == t.reach && old.routing == t.routing &&
                   old.inbound_id == t.inbound_id;
        });
        if (kept) same.insert(t.device_id);
    }
    return same;
}

}  // namespace

void apply_lumo_config(LumoServiceState& state, LumoConfig config) {
    if (state.config && unchanged_config(*state.config, config)) {
        // The fresh object is taken over even so, but tunnels, retry waits and config.json stay
        // untouched.
        state.config = std::move(config);
        return;
    }
    for (const auto& text : config.dropped) log_warn("devicelumo: target dropped: {}", clean_text(text));
    log_info("devicelumo: config {} - {}{}, {} target(s), {}", clean_text(config.config_version),
             config_status_word(config.status),
             config.waiting_reason ? " (" + clean_text(*config.waiting_reason) + ")" : std::string(),
             config.targets.size(), config.multi_mode ? "multi" : "fallback");
    // A failed write is only logged; the config still takes effect in memory.
    if (auto written = write_json_state_file(state.state_dir / "config.json", serialize_lumo_config(config));
        !written) {
        log_warn("devicelumo: config.json not written: {}", written.error().message);
    }

    const auto same = unchanged_targets(state.config, config);
    const bool active = config.status == ConfigStatus::active;
    // A copy, so the loop stays valid if stop_target changes the set.
    const auto connected = state.connected_targets;
    for (const auto& id : connected) {
        // Any status other than active stops every tunnel, unchanged targets included.
        if (active && same.contains(id)) continue;
        log_info("devicelumo: {}: stopped (config changed)", id);
        stop_target(state, id);
    }
    // An unchanged target keeps its retry wait; a changed or removed one starts afresh.
    std::erase_if(state.retry_states, [&](const auto& entry) { return !same.contains(entry.first); });
    state.set_aside.clear();
    state.paused_until = 0;
    // Looser than the rule above: a target that changed but is still listed keeps its state.
    std::erase_if(state.target_states, [&](const auto& entry) {
        return std::ranges::none_of(config.targets, [&](const LumoTarget& t) { return t.device_id == entry.first; });
    });
    state.config = std::move(config);
}

}  // namespace telvoro::devicelumo
