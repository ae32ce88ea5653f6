/*
 * Turns the service's in-memory state into one JSON document and writes it to disk when its
 * content has changed or the last copy is old. The builder picks one overall state word from the
 * identity, the config and the tunnels, then adds an entry per configured target, filled from the
 * live tunnel where there is one. The overall word and the target entries share describe_tunnel,
 * so one rule decides what counts as connected. Building leaves the state untouched; only the
 * writer changes it, by keeping the document for its next comparison.
 */
#include "devicelumo/status_doc.h"

#include <fmt/format.h>

#include "core/log.h"
#include "core/options.h"

namespace telvoro::devicelumo {

namespace {

template <class T>
OrderedJson or_null(const std::optional<T>& value) {
    return value ? OrderedJson(*value) : OrderedJson(nullptr);
}

// The connector is asked only about ids in connected_targets, so a target outside that set is
// reported without tunnel data. A null connector gives the same empty result.
std::optional<TunnelInfo> tunnel_of(const LumoServiceState& state, const std::string& id) {
    if (!state.connector || !state.connected_targets.contains(id)) return std::nullopt;
    return state.connector->tunnel_info(id);
}

OrderedJson build_target_status(const LumoServiceState& state, const LumoTarget& target) {
    OrderedJson entry = serialize_lumo_target(target);
    // The inbound id counts among the secrets of the state folder, so it must not reach the status
    // document.
    entry.erase("inbound_id");
    const auto ts = state.target_states.find(target.device_id);
    const auto tunnel = tunnel_of(state, target.device_id);
    std::string word;
    std::optional<std::string> waiting;
    if (tunnel) {
        std::tie(word, waiting) = describe_tunnel(*tunnel);
    } else {
        // Without tunnel data the recorded mode is the word, and a target with no record at all
        // reads "standby" with a "since" of 0.
        word = ts != state.target_states.end() ? ts->second.mode : "standby";
    }
    entry["state"] = word;
    entry["since"] = ts != state.target_states.end() ? ts->second.since : 0;
    // These keys are missing, not null, when there is no tunnel, so a reader has to test for each
    // of them.
    if (tunnel) {
        if (waiting) entry["waiting"] = *waiting;
        entry["tx_bytes"] = tunnel->tx_bytes;
        entry["rx_bytes"] = tunnel->rx_bytes;
        if (tunnel->last_rx_age) entry["last_rx_age_s"] = *tunnel->last_rx_age;
        if (word == "connected") entry["traffic"] = "ok";
        entry["local_varnet"] = tunnel->local_varnet;
        entry["target_address"] = tunnel->target_address;
        entry["direct"] = tunnel->direct;
        if (!tunnel->interface.empty()) entry["interface"] = tunnel->interface;
        if (!tunnel->routes.empty()) entry["routes"] = tunnel->routes;
    }
    if (ts != state.target_states.end() && ts->second.last_end) {
        entry["error"] = OrderedJson{{"code", ts->second.last_end->code}, {"message", ts->second.last_end->message}};
    }
    if (auto rs = state.retry_states.find(target.device_id); rs != state.retry_states.end()) {
        // Only the backoff kind of retry state carries a time; with another kind the key is left
        // out.
        if (const auto* backoff = std::get_if<RetryBackoff>(&rs->second)) entry["retry_at"] = backoff->retry_at;
    }
    return entry;
}

// The state word and the top-level waiting text.
std::pair<std::string, std::optional<std::string>> overall_state(const LumoServiceState& state) {
    // The checks run from the earliest stage to the latest and the first that applies wins, so
    // config and tunnels are not looked at before an identity exists.
    if (!state.identity) return {state.operator_message ? "needs_operator" : "enrolling", std::nullopt};
    if (!state.config) return {"waiting_for_config", std::nullopt};
    if (state.config->status != ConfigStatus::active) {
        return {std::string(config_status_word(state.config->status)), std::nullopt};
    }
    bool connected = false;
    std::optional<std::string> waiting;
    for (const auto& id : state.connected_targets) {
        auto tunnel = tunnel_of(state, id);
        if (!tunnel) continue;
        auto [word, why] = describe_tunnel(*tunnel);
        if (word == "connected") connected = true;
        // One connected tunnel is enough for the whole service. Otherwise the first waiting text
        // met in the set's order is kept and later ones are dropped.
        if (!waiting && why) waiting = why;
    }
    if (connected) return {"connected", std::nullopt};
    // Tested after the tunnels, so a tunnel that is still connected wins over an empty target
    // list.
    if (state.config->targets.empty()) return {"active_no_targets", waiting};
    return {"connecting", waiting};
}

}  // namespace

std::pair<std::string, std::optional<std::string>> describe_tunnel(const TunnelInfo& info) {
    if (info.last_rx_age) {
        // The limit is inclusive: an age of 60 is still connected, while 61 gives "connecting"
        // with "no reply for 61 s".
        if (*info.last_rx_age <= 60) return {"connected", std::nullopt};
        return {"connecting", fmt::format("no reply for {} s - nothing came back from the target{}", *info.last_rx_age,
                                          info.direct ? "" : " (no direct path)")};
    }
    if (info.direct) {
        if (info.tx_bytes > 0) {
            return {"connecting", fmt::format("no reply yet - {} bytes sent, nothing came back", info.tx_bytes)};
        }
        return {"connecting", "no reply yet - waiting for the first answer through the tunnel"};
    }
    return {"connecting",
            fmt::format("no reply yet - no direct path to the target yet{}",
                        info.tx_bytes > 0 ? fmt::format(" ({} bytes sent, 0 back)", info.tx_bytes) : std::string())};
}

OrderedJson build_status_document(const LumoServiceState& state, std::uint64_t now) {
    const auto [word, waiting] = overall_state(state);
    const auto& id = state.identity;
    const auto& config = state.config;
    // Values that are not known yet are written as null or an empty array, so the top-level keys
    // are the same in every document.
    OrderedJson doc;
    doc["mode"] = "devicelumo";
    doc["agent_version"] = kAgentVersion;
    doc["pid"] = state.pid;
    doc["state"] = word;
    // No connected tunnel can report a waiting text before one is connected.
    doc["waiting"] = word == "connected" ? OrderedJson(nullptr) : or_null(waiting);
    doc["device_id"] = id ? OrderedJson(id->device_id) : OrderedJson(nullptr);
    doc["company"] = id ? OrderedJson(id->company) : OrderedJson(nullptr);
    doc["install_id"] = id ? OrderedJson(id->install_id) : OrderedJson(nullptr);
    doc["public_key"] = id ? OrderedJson(id->public_key) : OrderedJson(nullptr);
    doc["status"] = config ? OrderedJson(config_status_word(config->status)) : OrderedJson(nullptr);
    doc["waiting_reason"] = config ? or_null(config->waiting_reason) : OrderedJson(nullptr);
    doc["name"] = config ? OrderedJson(config->name) : OrderedJson(nullptr);
    doc["multi_mode"] = config ? OrderedJson(config->multi_mode ? "multi" : "fallback") : OrderedJson(nullptr);
    doc["config_version"] = config ? OrderedJson(config->config_version) : OrderedJson(nullptr);
    doc["targets"] = OrderedJson::array();
    if (config) {
        for (const auto& t : config->targets) doc["targets"].push_back(build_target_status(state, t));
    }
    doc["inbound_address"] = config ? or_null(config->target_address) : OrderedJson(nullptr);
    doc["dropped_targets"] = config ? OrderedJson(config->dropped) : OrderedJson::array();
    doc["last_poll_ok"] = or_null(state.last_poll_ok_at);
    // A poll that is overdue is shown as due now: next_poll_at 100 with now 130 gives 130.
    doc["next_poll"] = id ? OrderedJson(std::max(state.next_poll_at, now)) : OrderedJson(nullptr);
    doc["last_error"] = or_null(state.last_error);
    doc["operator"] = or_null(state.operator_message);
    doc["updated_at"] = now;
    return doc;
}

void write_status_file(LumoServiceState& state, std::uint64_t now) {
    OrderedJson doc = build_status_document(state, now);
    if (state.last_status) {
        OrderedJson before = *state.last_status;
        OrderedJson after = doc;
        std::uint64_t written_at = 0;
        if (auto it = before.find("updated_at"); it != before.end() && it->is_number_unsigned()) {
            written_at = it->get<std::uint64_t>();
        }
        // Both fields move on their own, so leaving them in would make nearly every comparison
        // differ and cause a write each time.
        for (auto* copy : {&before, &after}) {
            copy->erase("updated_at");
            copy->erase("next_poll");
        }
        // A clock set back would make the unsigned subtraction wrap to a huge age; such a document
        // counts as new instead.
        const std::uint64_t age = written_at > now ? 0 : now - written_at;
        // An unchanged document is skipped at age 59 and written again at 60, which keeps
        // updated_at fresh for readers.
        if (before == after && age < 60) return;
    }
    if (auto written = write_status_json(state.state_dir, doc); !written) {
        log_warn("devicelumo: status.json not written: {}", written.error().message);
    }
    // Kept even when the write failed, so an unchanged document is tried again after a minute, not
    // on each call.
    state.last_status = std::move(doc);
}

}  // namespace telvoro::devicelumo
