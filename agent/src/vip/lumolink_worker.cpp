/*
 * Keeps link processes running from one periodic tick, run_lumolink_links, which works on a
 * LinkState guarded by a single mutex. A tick reads the children, carries their readings into the
 * carrier slots, lets the plan choose devices, adjusts the process records and writes the alias
 * table, all under the lock. It then starts at most one due process and sends the due state
 * reports, releasing the lock around the service calls and looking its records up again
 * afterwards. A record outlives its child: an empty child with a retry_at is a start that is still
 * owed.
 */
#include "vip/lumolink_worker.h"

#include <cctype>
#include <system_error>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/json.h"
#include "base/text.h"
#include "core/log.h"

namespace telvoro {

namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;

// A text member of an object, or empty.
std::string text_member(const Json& object, const char* key) {
    if (!object.is_object()) return {};
    const auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// Takes the next delay from the record's own backoff, so it is called once per failed start or
// ended process. Only a direct path resets that backoff; a successful start does not, and a
// process that keeps exiting early waits by the later steps of the schedule.
std::chrono::milliseconds next_restart_delay(LinkProcess& process, const LinkSettings& settings) {
    const auto delay = next_backoff_delay(process.backoff, std::nullopt);
    return settings.restart_jitter ? jitter_delay(process.backoff.random, delay) : delay;
}

// Finds the active or pending slot that this process serves. Null means the plan no longer ties
// the device to the network, and callers skip it. The pointer leads into state.carriers, so it
// must not be kept across a change to that map.
LinkSlot* slot_for(LinkState& state, const ProcessKey& key) {
    const auto carrier = state.carriers.find(key.first);
    if (carrier == state.carriers.end()) return nullptr;
    if (carrier->second.active.device == key.second) return &carrier->second.active;
    if (carrier->second.pending && carrier->second.pending->device == key.second) return &*carrier->second.pending;
    return nullptr;
}

struct Polled {
    std::vector<ProcessKey> ended;
    std::vector<std::pair<ProcessKey, PathReading>> readings;
};

// Step one of a tick: exits, path reports and the no-direct-path watchdog.
Polled poll_processes(LinkState& state, MonoTime now) {
    Polled polled;
    for (auto& [key, process] : state.processes) {
        // A record without a child is waiting for start_one and has nothing to poll.
        if (!process.child) continue;
        if (const auto code = process.child->poll_exit()) {
            log_warn("lumolink: tel-link network {} -> {} (pid {}) exited with {}", key.first, key.second,
                     process.child->pid(), *code);
            process.child.reset();
            polled.ended.push_back(key);
            continue;
        }
        const PathReading reading = process.child->read_path();
        // A direct reading restarts the no-direct watchdog, clears the backoff and arms the relink
        // check through was_direct.
        if (reading.code == 1) {
            process.direct_mark = now;
            process.backoff.reset();
            process.was_direct = true;
            process.not_direct_since.reset();
        } else if (reading.code != kPathNothingNew && process.was_direct && !process.not_direct_since) {
            // Only the first reading that is not direct sets the time, so relink_after measures
            // the whole loss. A process that was never direct gets no mark here and is left to the
            // longer no_direct_limit.
            process.not_direct_since = now;
        }
        if (reading.code != kPathNothingNew) polled.readings.emplace_back(key, reading);
        // The mark is set at the start and moved only by a direct reading; silence does not move
        // it. With the default 5 minutes, a child started at 0 s that last said direct at 60 s is
        // stopped by the first tick at or after 360 s.
        if (now - process.direct_mark >= state.settings.no_direct_limit) {
            log_warn("lumolink: tel-link network {} -> {} had no direct path for {} min - restarting it", key.first,
                     key.second, std::chrono::duration_cast<std::chrono::minutes>(state.settings.no_direct_limit).count());
            process.child->stop();
            process.child.reset();
            polled.ended.push_back(key);
        }
    }
    return polled;
}

LinkPath path_of_code(std::uint8_t code) {
    // The nothing-new code never gets here, because poll_processes does not pass such readings on.
    switch (code) {
        case 0: return LinkPath::Connecting;
        case 1: return LinkPath::Direct;
        default: return LinkPath::Down;  // any other code means no direct path
    }
}

void update_slots(LinkState& state, const Polled& polled, MonoTime now) {
    for (const auto& [key, reading] : polled.readings) {
        LinkSlot* slot = slot_for(state, key);
        if (slot == nullptr) continue;
        LinkPath path = path_of_code(reading.code);
        // A slot that is down stays down while its process is merely connecting, and only a direct
        // reading lifts it. Readings 0, 0, 1 on a down slot give Down, Down, Direct, so `since`
        // moves once and keeps the true start of the outage until then.
        if (path == LinkPath::Connecting && slot->path == LinkPath::Down) path = LinkPath::Down;
        if (path != slot->path) {
            slot->path = path;
            slot->since = now;
        }
        slot->activity = reading.activity;
        // idle_since holds the first of a run of readings without activity; one reading with
        // activity ends the run.
        if (reading.activity != 0) {
            slot->idle_since.reset();
        } else if (!slot->idle_since) {
            slot->idle_since = now;
        }
    }
}

void schedule_restarts(LinkState& state, const std::vector<ProcessKey>& ended, MonoTime now) {
    for (const auto& key : ended) {
        // Only a direct slot has to be turned down here. A connecting one keeps its path, and
        // current_link_states reports it as down while it has no child.
        if (LinkSlot* slot = slot_for(state, key); slot != nullptr && slot->path == LinkPath::Direct) {
            slot->path = LinkPath::Down;
            slot->since = now;
            slot->activity = 0;
        }
        // The lookup cannot fail as long as this runs before reconcile_lumolinks: poll_processes
        // drops the child but leaves the record, whereas a Stop step erases it and would make at()
        // throw.
        auto& process = state.processes.at(key);
        const auto delay = next_restart_delay(process, state.settings);
        process.retry_at = now + delay;
        log_info("lumolink: network {} -> {} starts again in {} s", key.first, key.second, whole_seconds(delay));
    }
}

void relink_lost_paths(LinkState& state, MonoTime now) {
    for (auto& [key, process] : state.processes) {
        // The limit has to be exceeded, not just reached: with 30 s, a path lost exactly 30 s ago
        // is left for a later tick.
        if (!process.child || !process.not_direct_since || now - *process.not_direct_since <= state.settings.relink_after) {
            continue;
        }
        const auto carrier = state.carriers.find(key.first);
        const bool switch_elsewhere = carrier != state.carriers.end() && carrier->second.pending &&
                                      carrier->second.pending->device != key.second;
        // The network is already moving to another device, so restarting the old link would be of
        // no use. The check relies on this running after choose_active_link in the tick.
        if (switch_elsewhere) continue;
        log_warn("lumolink: tel-link network {} -> {} was direct, not any more for over {} s - relinking now", key.first,
                 key.second, whole_seconds(state.settings.relink_after));
        process.child->stop();
        process.child.reset();
        // Being due at once skips the backoff, so start_one may replace the process in this same
        // tick. Clearing was_direct below limits this to one quick relink per lost path; if the
        // new process never gets direct, the no-direct watchdog takes over.
        process.retry_at = now;
        process.was_direct = false;
        process.not_direct_since.reset();
    }
}

// What the service gave for one start.
struct Prepared {
    std::string ticket;
    std::string client_id;
    std::string signal_url;
};

struct StartInputs {
    std::string ticket_prefix;
    std::string client_prefix_id;
    std::string default_bridge_url;
};

// Runs without the lock, which is why it gets copies of the settings it needs and no LinkState.
// The ticket has to come first, since its owner and device give the wake target and the signalling
// domain.
Result<Prepared> prepare_start(LumoLinkRequester& requester, const ProcessKey& key, const StartInputs& inputs) {
    const auto answer = requester.post_json("/lumoLinkTicket", Json{{"network", key.first}, {"device", key.second}});
    if (!answer) return std::unexpected(answer.error());
    auto parsed = parse_json(answer->body);
    // A body that is not JSON becomes null, which the checks below read as having no members, so
    // the HTTP status is still reported.
    const Json body = parsed ? std::move(*parsed) : Json();
    if (answer->status != 200) {
        const bool has_error = body.is_object() && body.contains("error") && body["error"].is_string();
        // The service's text goes into a log line, so it is cut to 60 characters and its control
        // characters are replaced.
        const std::string suffix =
            has_error ? " " + replace_control_chars(first_utf8_chars(body["error"].get_ref<const std::string&>(), 60))
                      : std::string();
        return fail(fmt::format("lumoLinkTicket: HTTP {}{}", answer->status, suffix));
    }
    Prepared prepared{.ticket = text_member(body, "ticket"), .client_id = text_member(body, "client_id"), .signal_url = {}};
    // An empty prefix would match any text, so an unset one refuses every ticket instead.
    if (inputs.ticket_prefix.empty() || !prepared.ticket.starts_with(inputs.ticket_prefix)) {
        return fail("lumoLinkTicket: no link ticket in the answer");
    }
    const std::string owner = to_lower_ascii(text_member(body, "owner"));
    const std::string device_id = to_lower_ascii(text_member(body, "deviceid"));
    if (owner.empty() || device_id.empty()) return fail("lumoLinkTicket: no owner / device in the answer");
    // The fallback id is stable for a network: prefix id "ab" and network 42 give link:ab:42.
    if (prepared.client_id.empty()) prepared.client_id = fmt::format("link:{}:{}", inputs.client_prefix_id, key.first);
    // The wake only helps the far device come up sooner; its answer does not matter.
    (void)requester.post_json("/requestPelworthWake", Json{{"targetDeviceid", device_id}, {"kind", "vip"}});
    const auto domain = requester.signal_domain(owner, device_id);
    if (!domain) return std::unexpected(domain.error());
    std::string host = link_url_host(requester.bridge_url());
    if (host.empty()) host = link_url_host(inputs.default_bridge_url);
    prepared.signal_url = fmt::format("wss://{}/signal?domain={}", host, *domain);
    return prepared;
}

void start_one(SharedLinkState& shared, std::unique_lock<std::mutex>& lock, LumoLinkRequester& requester) {
    LinkState& state = shared.state;
    const Clock& clock = *state.settings.clock;
    MonoTime now = clock.now();
    // Spacing counts from the last attempt, whether it succeeded or not.
    if (state.last_start_at && now - *state.last_start_at < state.settings.start_spacing) return;
    std::optional<ProcessKey> chosen;
    // The map is ordered by network and then device, so the lowest due key goes first. A failed
    // start moves its retry_at ahead, which lets the next key have its turn.
    for (const auto& [key, process] : state.processes) {
        if (!process.child && process.retry_at <= now) {
            chosen = key;
            break;
        }
    }
    if (!chosen) return;
    const StartInputs inputs{state.settings.ticket_prefix, state.settings.client_prefix_id,
                             state.settings.default_bridge_url};

    // The service calls may be slow and must not hold up the other user of the lock. Only the
    // copied key and inputs are used until it is taken again.
    lock.unlock();
    Result<Prepared> prepared = prepare_start(requester, *chosen, inputs);
    lock.lock();

    // The calls took time, so the clock is read again; the old value would shorten both the
    // spacing and the retry delay.
    now = clock.now();
    state.last_start_at = now;
    const auto process = state.processes.find(*chosen);
    const auto wanted = state.wanted.find(chosen->first);
    // While the lock was free the record may have been stopped or given a child, or the network
    // dropped. The ticket is then left unused, and no delay is added.
    if (process == state.processes.end() || process->second.child || wanted == state.wanted.end()) return;

    Result<std::unique_ptr<LinkChild>> child = std::unexpected(Error{});
    if (!prepared) {
        child = std::unexpected(prepared.error());
    } else if (!state.launcher) {
        child = fail("no link launcher");
    } else {
        // Subnets and alias are read after the lock is back, so the process starts with the
        // current values and not those from before the calls.
        const LinkSpec order{.device = chosen->second,
                            .signal_url = prepared->signal_url,
                            .ticket = prepared->ticket,
                            .client_id = prepared->client_id,
                            .subnets = wanted->second.subnets,
                            .files = build_lumolink_file_names(state.settings, wanted->second.alias, chosen->second),
                            .network_id = chosen->first,
                            .alias = wanted->second.alias};
        child = state.launcher->start_link(order);
    }
    LinkProcess& record = process->second;
    // Both layers are checked, because a launcher may return success with an empty pointer; that
    // is handled as a failed start with the text "no process".
    if (child && *child) {
        log_info("lumolink: tel-link network {} -> {} started (pid {})", chosen->first, chosen->second, (*child)->pid());
        record.child = std::move(*child);
        // A new process gets the full no_direct_limit, and must become direct itself before a lost
        // path can trigger a relink.
        record.direct_mark = now;
        record.was_direct = false;
        record.not_direct_since.reset();
        return;
    }
    const std::string error = child ? std::string("no process") : child.error().message;
    const auto delay = next_restart_delay(record, state.settings);
    record.retry_at = now + delay;
    log_warn("lumolink: network {} -> {} not started: {} (again in {} s)", chosen->first, chosen->second, error,
             whole_seconds(delay));
}

// The state each network is to be reported in: device and state text.
std::map<std::int64_t, std::pair<std::string, std::string>> current_link_states(const LinkState& state) {
    std::map<std::int64_t, std::pair<std::string, std::string>> current;
    for (const auto& [id, carrier] : state.carriers) {
        std::string text;
        switch (carrier.active.path) {
            case LinkPath::Direct: text = "direct"; break;
            case LinkPath::Down: text = "down"; break;
            case LinkPath::Connecting: {
                const auto process = state.processes.find({id, carrier.active.device});
                // Connecting is only reported while a process is there to connect; between an exit
                // and the next start the network counts as down.
                text = process != state.processes.end() && process->second.child ? "connecting" : "down";
                break;
            }
        }
        current[id] = {carrier.active.device, text};
    }
    for (const auto id : state.no_carrier) {
        // A carrier entry takes precedence over no_carrier. Without one the report names no
        // device.
        if (!current.contains(id)) current[id] = {std::string(), "down"};
    }
    return current;
}

struct ReportToSend {
    std::int64_t network_id;
    std::string device;
    std::string state;
    std::int64_t since;
};

void send_reports(SharedLinkState& shared, std::unique_lock<std::mutex>& lock, LumoLinkRequester& requester) {
    LinkState& state = shared.state;
    const Clock& clock = *state.settings.clock;
    const MonoTime now = clock.now();
    const auto current = current_link_states(state);
    // Forgetting a network that has gone makes it count as fresh if it returns, so it is reported
    // at once.
    std::erase_if(state.reports, [&](const auto& entry) { return !current.contains(entry.first); });
    std::vector<ReportToSend> due;
    for (const auto& [id, wanted] : current) {
        auto [entry, fresh] = state.reports.try_emplace(id);
        LinkReport& report = entry->second;
        bool send = fresh || report.device != wanted.first || report.state != wanted.second;
        // `since` is wall-clock time and is set only on a change, so retries and periodic repeats
        // send the same value. Dropping retry_at lets a new state go out without waiting for the
        // old one's retry.
        if (send) {
            report.device = wanted.first;
            report.state = wanted.second;
            report.since = clock.now_unix();
            report.retry_at.reset();
        } else if (report.retry_at) {
            // After a failure the shorter report_retry applies, 60 s by default, in place of the
            // 10 minute repeat.
            send = *report.retry_at <= now;
        } else {
            send = !report.reported_at || now - *report.reported_at >= state.settings.report_interval;
        }
        if (send) due.push_back({id, report.device, report.state, report.since});
    }
    if (due.empty()) return;

    // `due` holds copies, so the reports map may change while the calls run.
    lock.unlock();
    std::vector<bool> recorded;
    for (const auto& r : due) {
        const auto answer = requester.post_json(
            "/reportLumoLinkState",
            Json{{"network", r.network_id}, {"device", r.device}, {"state", r.state}, {"since", r.since}});
        recorded.push_back(answer && answer->status == 200);
    }
    lock.lock();

    const MonoTime after = clock.now();
    for (std::size_t i = 0; i < due.size(); ++i) {
        // The entry may have been cleared while the lock was free, and must not be created again
        // here.
        const auto report = state.reports.find(due[i].network_id);
        if (report == state.reports.end()) continue;
        if (recorded[i]) {
            report->second.reported_at = after;
            report->second.retry_at.reset();
        } else {
            log_warn("lumolink: state report network {} ({}) not recorded - tried again later", due[i].network_id,
                     due[i].state);
            report->second.retry_at = after + state.settings.report_retry;
        }
    }
}

}  // namespace

LinkFiles build_lumolink_file_names(const LinkSettings& settings, std::uint16_t alias, std::string_view install_id) {
    std::string short_id;
    // Takes the first 12 ASCII letters and digits in lower case: alias 7 and "AB-12-cd" give
    // 7-ab12cd.sock. This keeps separators out of the file name. The log is named by the alias
    // alone, so the devices of one network share it.
    for (const char c : install_id) {
        if (short_id.size() == 12) break;
        if (std::isalnum(static_cast<unsigned char>(c)) != 0 && static_cast<unsigned char>(c) < 0x80) {
            short_id.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
        }
    }
    if (short_id.empty()) short_id = "x";
    return LinkFiles{.sock = settings.runtime_dir / fmt::format("{}-{}.sock", alias, short_id),
                     .dgram = settings.runtime_dir / fmt::format("{}-{}.dgram", alias, short_id),
                     .state = settings.runtime_dir / fmt::format("{}-{}.state", alias, short_id),
                     .log = settings.log_dir / fmt::format("lumolink-{}.log", alias)};
}

std::string link_url_host(std::string_view url) {
    url = trim(url);
    if (url.starts_with("https://")) {
        url.remove_prefix(8);
    } else if (url.starts_with("http://")) {
        url.remove_prefix(7);
    }
    // A port stays part of the result, so "host:8443/v1" gives "host:8443". Without a delimiter
    // the whole rest is returned.
    return std::string(url.substr(0, url.find_first_of("/?#")));
}

void reconcile_lumolinks(LinkState& state, const std::vector<LinkPlanStep>& steps, MonoTime now) {
    for (const auto& step : steps) {
        if (const auto* start = std::get_if<plan_step::Start>(&step)) {
            const ProcessKey key{start->network_id, start->device};
            // An existing record keeps its child, backoff and retry_at, so a repeated Start step
            // neither restarts a link nor cuts its delay short.
            if (state.processes.contains(key)) continue;
            LinkProcess process;
            process.backoff = new_backoff(state.settings.restart_schedule, state.settings.random);
            // Nothing is launched here; the record is merely due at once, and start_one picks it
            // up.
            process.retry_at = now;
            process.direct_mark = now;
            state.processes.emplace(key, std::move(process));
        } else if (const auto* stop = std::get_if<plan_step::Stop>(&step)) {
            stop_link_process(state, stop->network_id, stop->device, stop->reason);
        }
    }
}

void stop_link_process(LinkState& state, std::int64_t network_id, const std::string& device, std::string_view reason) {
    if (const auto found = state.processes.find({network_id, device}); found != state.processes.end()) {
        // The child is moved out first because erasing the record would destroy it before it could
        // be stopped.
        std::unique_ptr<LinkChild> child = std::move(found->second.child);
        state.processes.erase(found);
        if (child) {
            log_info("lumolink: stopping tel-link network {} -> {} (pid {}): {}", network_id, device, child->pid(), reason);
            child->stop();
        }
    }
    // The alias is needed to name the files, so the wanted entry must still exist at this point.
    // The files go even when there was no record; the log is kept.
    if (const auto wanted = state.wanted.find(network_id); wanted != state.wanted.end()) {
        const LinkFiles files = build_lumolink_file_names(state.settings, wanted->second.alias, device);
        std::error_code ignored;
        fs::remove(files.sock, ignored);
        fs::remove(files.dgram, ignored);
        fs::remove(files.state, ignored);
    }
}

void stop_all_links(LinkState& state, std::string_view reason) {
    // The keys are copied because stop_link_process erases from the map and still uses the device
    // name afterwards.
    std::vector<ProcessKey> keys;
    for (const auto& entry : state.processes) keys.push_back(entry.first);
    for (const auto& key : keys) stop_link_process(state, key.first, key.second, reason);
    state.carriers.clear();
    state.no_carrier.clear();
    state.skip_reasons.clear();
    state.blocked.reset();
    state.rows.clear();
    // This has to come after the stops, which look up the alias here to delete the files.
    state.wanted.clear();
    state.reports.clear();
    state.last_start_at.reset();
    // With the rows cleared above, this call removes the daemon's table.
    write_vipd_alias_table(state);
}

void run_lumolink_links(SharedLinkState& shared, const std::shared_ptr<LumoLinkRequester>& requester) {
    std::unique_lock lock(shared.mutex);
    LinkState& state = shared.state;
    const MonoTime now = state.settings.clock->now();

    // The order matters: slots take this tick's readings before ended processes are marked down,
    // and the plan chooses only after both.
    const Polled polled = poll_processes(state, now);
    update_slots(state, polled, now);
    schedule_restarts(state, polled.ended, now);
    const auto steps = choose_active_link(state, now);
    reconcile_lumolinks(state, steps, now);
    relink_lost_paths(state, now);
    write_vipd_alias_table(state);
    for (const auto& step : steps) log_info("lumolink: {}", format_lumolink_plan(step));

    // Without a requester the running links are still watched and stopped, but none is started and
    // nothing is reported.
    if (!requester) return;
    start_one(shared, lock, *requester);
    send_reports(shared, lock, *requester);
}

}  // namespace telvoro
