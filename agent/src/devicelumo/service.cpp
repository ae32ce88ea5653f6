/*
 * Drives the device through its cycles: enrol if there is no identity, bring the tunnels in line,
 * poll the signed config when due, bring the tunnels in line again and write the status.
 * Everything works on one LumoServiceState, which load_cached_state fills from disk before
 * run_service_loop starts calling run_service_cycle. The poll and the runner steer each other
 * through it: a poll replaces the config the runner follows, and an ended tunnel can bring
 * next_poll_at forward. An exit code returned from the enrolment step or the poll ends the loop; a
 * stop request ends it with 0.
 */
#include "devicelumo/service.h"

#include <unistd.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "base/stop_flag.h"
#include "base/text.h"
#include "core/log.h"
#include "devicelumo/apply.h"
#include "devicelumo/facts.h"
#include "devicelumo/status_doc.h"

namespace telvoro::devicelumo {

namespace {

constexpr std::size_t kMaxInboundEntries = 50;

Json inbound_object(const InboundSummary& summary) {
    using Entry = std::pair<InboundSummary::Key, std::uint64_t>;
    std::vector<Entry> sorted(summary.entries.begin(), summary.entries.end());
    // Largest counts first, so the cut at kMaxInboundEntries keeps the busiest flows. Ties are
    // ordered by key, which makes the result the same for the same counts.
    std::ranges::sort(sorted, [](const Entry& a, const Entry& b) {
        if (a.second != b.second) return a.second > b.second;
        return a.first < b.first;
    });
    Json entries = Json::array();
    for (std::size_t i = 0; i < sorted.size() && i < kMaxInboundEntries; ++i) {
        const auto& [key, count] = sorted[i];
        entries.push_back(Json{{"src", std::get<0>(key)},
                               {"proto", std::get<1>(key)},
                               {"dst_port", std::get<2>(key)},
                               {"action", std::get<3>(key)},
                               {"count", count}});
    }
    // `truncated` adds up both kinds of loss: 60 keys with an overflow of 5 give 10 + 5 = 15.
    return Json{{"since", summary.since},
                {"until", summary.until},
                {"entries", std::move(entries)},
                // Flows of keys the bounded summary could not keep count as left out too.
                {"truncated", (sorted.size() > kMaxInboundEntries ? sorted.size() - kMaxInboundEntries : 0) +
                                  summary.overflow},
                {"suppressed", summary.suppressed}};
}

// Leaves device.key and enrol.json in place, as the new enrolment needs them. Tunnels must be
// stopped before this, while the connector is still there to drop them. Errors are ignored because
// a file that is already gone is fine.
void drop_identity(LumoServiceState& state) {
    std::error_code ignored;
    fs::remove(state.state_dir / "identity.json", ignored);
    fs::remove(state.state_dir / "config.json", ignored);
    state.identity.reset();
    state.connector.reset();
    state.config.reset();
}

// Expects a result that holds no LumoAnswer. Sets when to try again; the held config stays in
// force, and with it the tunnels, except when the device enrols again.
void on_poll_failure(LumoServiceState& state, const LumoApiResult& result, std::uint64_t now) {
    const std::string text = format_http_failure(result);
    log_warn("devicelumo: poll failed: {}", text);
    state.last_error = text;
    switch (classify_api_error(result)) {
        case LumoErrorClass::retry:
        case LumoErrorClass::slow_retry: {
            // Counts failures in a row; poll_config sets it back to 0 on the next answer. Without
            // a config there is no poll interval to pass on.
            state.failed_attempts += 1;
            const auto poll = state.config ? std::optional(state.config->poll_seconds) : std::nullopt;
            state.next_poll_at = now + retry_delay(state.failed_attempts, poll, result);
            break;
        }
        case LumoErrorClass::key_in_use:
        case LumoErrorClass::refused:
            // Retrying soon would not help here, so the next try is an hour away and the operator
            // gets a message.
            state.operator_message = refusal_message(result);
            state.next_poll_at = now + 3600;
            break;
        case LumoErrorClass::unknown_device:
            // With a valid pending code the identity is dropped, and the next cycle enrols because
            // state.identity is empty. Without one the identity stays, and the device asks again
            // in an hour.
            if (read_enrol_file(state.state_dir)) {
                log_warn("devicelumo: unknown_device - enrolling again with the pending Lobby Code");
                stop_all_targets(state);
                drop_identity(state);
                state.next_enrol_at = now;
            } else {
                state.operator_message =
                    "the server does not know this device (removed?) - re-run the installer with a Device Lobby Code";
                state.next_poll_at = now + 3600;
            }
            break;
    }
}

int on_removed(LumoServiceState& state, std::uint64_t now) {
    log_warn("devicelumo: the admin removed this device - stopping and cleaning up");
    // Goes first, while the state still describes the running tunnels. The status is written last,
    // so that it shows the operator message and the cleared state.
    stop_all_targets(state);
    remove_state_files(state.state_dir);
    state.identity.reset();
    state.device_key.reset();
    state.config.reset();
    state.operator_message = "removed by an admin - this machine is no Device Lumo device any more";
    state.last_poll_ok_at = now;
    write_status_file(state, now);
    log_warn("devicelumo: removed by an admin - the service ends");
    return 78;
}

}  // namespace

LumoServiceState load_cached_state(const fs::path& state_dir, LumoApiClient api, ConnectorFactory factory) {
    LumoServiceState state;
    state.state_dir = state_dir;
    state.api = std::move(api);
    state.connector_factory = std::move(factory);
    state.collect_facts = [] { return collect_device_facts(); };
    state.pid = static_cast<std::uint32_t>(::getpid());
    state.identity = read_identity_file(state_dir);
    state.device_key = read_device_key(state_dir);
    // The key stays loaded even without an identity. A cached config is not read in that case,
    // since it would have no device to belong to.
    if (!state.identity) return state;
    // An identity without a recorded public key is accepted as long as a device key exists; a
    // recorded one must match exactly.
    const bool belongs = state.device_key &&
                         (state.identity->public_key.empty() || state.identity->public_key == state.device_key->text());
    if (!belongs) {
        log_warn("devicelumo: identity.json does not belong to device.key - enrolling again");
        state.identity.reset();
        return state;
    }
    // A missing or unparsable cache is no error: config stays empty, and the runner does nothing
    // until a poll brings one. next_poll_at starts at 0, so that poll is due in the first cycle.
    if (auto json = read_json_file(state_dir / "config.json")) {
        if (auto config = parse_lumo_config(*json)) {
            log_info("devicelumo: cached config {} ({}, {} target(s)) - connecting from it before the first poll",
                     clean_text(config->config_version), config_status_word(config->status),
                     config->targets.size());
            state.config = std::move(*config);
        }
    }
    return state;
}

Json build_poll_body(const LumoServiceState& state, std::uint64_t now) {
    Json facts = Json::object();
    // next_facts_at moves on only after an understood answer, so facts lost with a failed poll go
    // out again with the next one.
    if (now >= state.next_facts_at && state.collect_facts) {
        const Json all = state.collect_facts();
        // Only these names leave the device, whatever else collect_facts returns.
        for (const char* name : {"agent_version", "cpu_count", "local_ip", "os", "ram_mb"}) {
            if (all.is_object() && all.contains(name)) facts[name] = all[name];
        }
    }
    Json body{{"facts", std::move(facts)}};
    if (!state.inbound_summary.holds_anything()) return body;
    body["inbound"] = inbound_object(state.inbound_summary);
    // A body the API refuses would keep the summary, and so every later poll,
    // from going through: entries that do not fit count as left out.
    Json& inbound = body["inbound"];
    // The entries are sorted by count, so removing from the end gives up the rarest flows first.
    // The size is measured on the whole serialized body, facts included, and the loop also ends
    // when no entries are left.
    while (!inbound["entries"].empty() && serialize_request_body(body).size() > kMaxRequestBody) {
        inbound["entries"].erase(inbound["entries"].size() - 1);
        inbound["truncated"] = inbound["truncated"].get<std::uint64_t>() + 1;
    }
    return body;
}

// identity and device_key must both be set; run_service_cycle checks this before the call.
std::optional<int> poll_config(LumoServiceState& state, std::uint64_t now) {
    const Json body = build_poll_body(state, now);
    // Noted before the request, so that ask_early_poll keeps its distance from failed attempts as
    // well.
    state.last_poll_attempt_at = now;
    // A reference into state.identity. on_poll_failure may reset the identity, so nothing may use
    // device_id after that call.
    const std::string& device_id = state.identity->device_id;
    const LumoApiResult result =
        post_signed_request(state.api, "/devicelumo/v1/config", device_id, device_id, *state.device_key, body);
    const auto* answer = std::get_if<LumoAnswer>(&result);
    if (answer == nullptr) {
        on_poll_failure(state, result, now);
        return std::nullopt;
    }
    // Cleared on any answer, even when its config turns out to be unusable below: the counts have
    // been delivered and would otherwise be reported twice.
    state.inbound_summary = {};
    state.failed_attempts = 0;
    state.last_poll_ok_at = now;
    state.last_error.reset();

    auto config = parse_lumo_config(answer->body);
    if (!config) {
        log_warn("devicelumo: config not understood: {}", config.error().message);
        state.last_error = "config not understood: " + config.error().message;
        state.next_poll_at = now + 60;
        return std::nullopt;
    }
    // A config for another device is not applied; the one already held stays in force. An answer
    // that names no device is accepted.
    if (!config->device_id.empty() && config->device_id != device_id) {
        state.last_error = "the config is for device " + clean_text(config->device_id) + ", not " + device_id;
        state.next_poll_at = now + 60;
        return std::nullopt;
    }
    state.operator_message.reset();
    // The same test as in build_poll_body with the same `now`, so the time moves only after a poll
    // in which facts were due.
    if (now >= state.next_facts_at) state.next_facts_at = now + config->poll_seconds;
    // Copied out because the config is moved away before the next poll time is set.
    const std::uint64_t poll_seconds = config->poll_seconds;
    switch (config->status) {
        case ConfigStatus::lobby:
        case ConfigStatus::paused:
            apply_lumo_config(state, std::move(*config));
            // At most a minute, so that a release from the lobby or a pause is seen soon: an
            // interval of 300 becomes 60, one of 30 stays.
            state.next_poll_at = now + std::min<std::uint64_t>(poll_seconds, 60);
            break;
        case ConfigStatus::active: {
            apply_lumo_config(state, std::move(*config));
            // While a pause or a set-aside target holds tunnels back, the next poll comes after 60
            // s in place of the configured interval.
            const bool held_back = now < state.paused_until || !state.set_aside.empty();
            state.next_poll_at = now + (held_back ? 60 : poll_seconds);
            break;
        }
        case ConfigStatus::removed:
            return on_removed(state, now);
    }
    return std::nullopt;
}

std::optional<int> run_service_cycle(LumoServiceState& state, std::uint64_t now, const InstallIdSources& sources) {
    bool enrolled = true;
    if (!state.identity) {
        // Only a missing code ends the service. After any other outcome the cycle goes on, and the
        // identity decides whether targets and polls run.
        if (enrol_device(state, now, sources) == EnrolOutcome::no_code) {
            write_status_file(state, now);
            log_error("devicelumo: not enrolled and no Device Lobby Code - re-run the installer with --lumo --lobby-code <code>");
            return 78;
        }
        enrolled = state.identity.has_value();
    }
    if (enrolled) {
        // Runs before the poll so that a held config brings tunnels up without waiting for the
        // server. The second call puts a newly polled config into effect within the same cycle.
        tick_runner(state, now);
        if (now >= state.next_poll_at) {
            if (state.identity && state.device_key) {
                // Returns without writing the status, because on_removed has already done so.
                if (auto code = poll_config(state, now)) return code;
            }
            tick_runner(state, now);
        }
    }
    write_status_file(state, now);
    return std::nullopt;
}

int run_service_loop(LumoServiceState& state, std::chrono::milliseconds period) {
    for (;;) {
        const auto began = std::chrono::steady_clock::now();
        if (auto code = run_service_cycle(state, state.api.clock())) return *code;
        // Counted from the start of the cycle: with a period of 5 s and a cycle of 2 s, 3 s of
        // waiting remain.
        const auto until = began + period;
        while (std::chrono::steady_clock::now() < until) {
            if (stop_requested()) {
                log_info("devicelumo: stopping");
                // Before the document is built, so that it no longer shows targets as connected.
                stop_all_targets(state);
                const std::uint64_t now = state.api.clock();
                OrderedJson doc = build_status_document(state, now);
                doc["state"] = "stopped";
                (void)write_status_json(state.state_dir, doc);
                return 0;
            }
            // Sleeps in slices of at most 200 ms so that a stop request is noticed quickly, and
            // not past the end of the period.
            std::this_thread::sleep_for(
                std::min<std::chrono::steady_clock::duration>(std::chrono::milliseconds(200),
                                                              until - std::chrono::steady_clock::now()));
        }
    }
}

}  // namespace telvoro::devicelumo
