// One Lumo-out request on its thread "lumoout": a stop, or a start that
// connects (or reuses the standing connection), waits for a direct path,
// probes the asked ports and answers.

#include <algorithm>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/text.h"
#include "base/thread.h"
#include "core/log.h"
#include "vip/lumolink_worker.h"
#include "vip/lumoout_manager.h"

namespace telvoro::vip {

namespace {

using namespace std::chrono_literals;

// Limit for one port. The probes run side by side, so ten silent ports take about 2 s together,
// not 20 s.
constexpr auto kPortProbeLimit = 2s;

std::string port_list(const std::vector<std::uint16_t>& ports) { return fmt::format("[{}]", fmt::join(ports, ", ")); }

void answer(const LumoReplySink& sink, const std::string& request_id, LumoReply reply) {
    fulfil_lumo_request(sink, request_id, reply);
}

// Ends a request with state "failed". Control characters are replaced only in the log line; the
// reply carries the refusal's texts unchanged. It returns void, so callers can write "return
// refuse(...)" and leave in one statement.
void refuse(const LumoReplySink& sink, const std::string& request_id, const LumoOutRefusal& refusal) {
    log_info("lumoOut {} refused: {} ({})", replace_control_chars(request_id), replace_control_chars(refusal.message),
             replace_control_chars(refusal.code));
    answer(sink, request_id,
           LumoReply{.state = "failed", .reason = refusal.code, .error = refusal.message, .result = refusal.result});
}

// Ends the running Lumo-out when the given id is among its ids. Requests that reused the
// connection share one record, so a stop with one of their ids ends it for all of them.
void run_stop(const LumoOutStop& stop, LumoOutState& state, const LumoReplySink& sink) {
    std::optional<RunningLumoOut> record;
    {
        std::lock_guard lock(state.mutex);
        // A missing or empty id matches nothing and leads to "not_found", so a stop without an id
        // cannot end a Lumo-out.
        if (state.running && stop.lumo_id && !stop.lumo_id->empty() &&
            std::ranges::find(state.running->lumo_ids, *stop.lumo_id) != state.running->lumo_ids.end()) {
            // The exchange leaves the optional empty. Moving the value out alone would leave an
            // emptied record that still counts as running. A second stop for the same id finds
            // nothing here.
            record = std::exchange(state.running, std::nullopt);
        }
    }
    if (!record) {
        answer(sink, stop.request_id,
               LumoReply{.state = "failed", .reason = "not_found",
                         .error = "No Lumo out with that id was started on this device.", .result = std::nullopt});
        return;
    }
    // The record is out of the state and the lock released before ending it.
    finish_lumoout(state, std::move(*record), "disconnect", true);
    answer(sink, stop.request_id,
           LumoReply{.state = "ready", .reason = std::nullopt, .error = std::nullopt,
                     .result = Json{{"lumo_id", *stop.lumo_id}, {"stopped", true}}});
}

std::string_view kind_text(LumoTargetKind kind) {
    switch (kind) {
        case LumoTargetKind::Device: return "device";
        case LumoTargetKind::Unattended: return "unattended device";
        case LumoTargetKind::Code: return "Lumo-in code";
    }
    // Reached only for a value outside the three named kinds.
    return "device";
}

// A Lumo-in code is secret: only its start is logged.
std::string shown_target(const LumoOutStart& start) {
    // A code such as "ABCD1234" is logged as "ABCD…"; other kinds of target are logged in full.
    if (start.target_kind != LumoTargetKind::Code) return replace_control_chars(start.target);
    return replace_control_chars(first_utf8_chars(start.target, 4)) + "…";
}

// Tells whether the standing Lumo-out already reaches what the new start asks for. With ports 22
// and 443 running, a request for 443 is covered, but one for 443 and 8080 is not.
bool covers(const RunningLumoOut& running, const LumoOutStart& start) {
    if (!running.ports) return true;
    // An empty port list in a request means the whole target, which is more than a record limited
    // to ports can give.
    if (start.ports.empty()) return false;
    return std::ranges::all_of(start.ports, [&](std::uint16_t port) {
        return std::ranges::find(*running.ports, port) != running.ports->end();
    });
}

struct PortResults {
    std::vector<std::uint16_t> reachable;
    std::vector<std::uint16_t> unreachable;
};

PortResults probe_ports(LumoOutBackend& backend, const std::optional<std::string>& address,
                        const std::vector<std::uint16_t>& ports) {
    PortResults out;
    if (!address) {
        // Without an address there is nothing to probe, so each asked port counts as unreachable.
        out.unreachable = ports;
        return out;
    }
    // One char per port and not vector<bool>: the probe threads write their own elements at the
    // same time, and packed bits would share bytes between them.
    std::vector<char> open(ports.size(), 0);
    {
        std::vector<std::jthread> probes;
        for (std::size_t i = 0; i < ports.size(); ++i) {
            // The index is captured by value because the loop changes it. The rest is captured by
            // reference, which holds because the threads are joined before this function's data
            // goes away.
            auto probe = [&backend, &address, &open, &ports, i] {
                open[i] = backend.probe_port(*address, ports[i], kPortProbeLimit) ? 1 : 0;
            };
            auto thread = spawn_named_thread("lumoout-probe", probe);
            if (thread) {
                probes.push_back(std::move(*thread));
            } else {
                // No thread to be had: the port is probed on this thread, so it still gets a
                // result, only later.
                probe();
            }
        }
    }  // every probe joined here
    // Sorting the results after the join keeps the asked order in both lists. Ports 443, 22, 80
    // with 22 closed give 443, 80 and 22.
    for (std::size_t i = 0; i < ports.size(); ++i) (open[i] ? out.reachable : out.unreachable).push_back(ports[i]);
    return out;
}

// What stands once a start passed its busy check; `starting` is cleared by the caller.
void run_start_steps(const LumoOutStart& start, const std::shared_ptr<LumoOutState>& state,
                     const std::shared_ptr<const LumoReplySink>& sink, MonoTime started_at) {
    LumoOutBackend& backend = *state->backend;
    const LumoReplySink& replies = *sink;
    std::string client_name(trim(start.client_name));
    if (client_name.empty()) client_name = "MCP";
    log_info("lumoOut {} from {}: {} {} ports {}, ttl {} min", replace_control_chars(start.request_id),
             replace_control_chars(client_name), kind_text(start.target_kind), shown_target(start),
             port_list(start.ports), std::chrono::duration_cast<std::chrono::minutes>(start.ttl).count());

    // Resolved before looking at the running record, because the key it yields decides between
    // reuse and refusal.
    auto target = backend.resolve_target(start);
    if (!target) return refuse(replies, start.request_id, target.error());

    bool reuse = false;
    std::optional<std::string> running_to;  // set when a different Lumo-out stands
    {
        std::lock_guard lock(state->mutex);
        // Asked under the lock, so the record that is checked is also the one that is dropped.
        // Otherwise a dead connection would be reused or would block this start.
        if (state->running && !backend.is_up()) state->running.reset();  // gone: dropped without an answer
        if (state->running) {
            if (state->running->target_key == target->key && covers(*state->running, start)) {
                reuse = true;
            } else {
                running_to = state->running->display.empty() ? std::string("another device") : state->running->display;
            }
        }
    }
    // Refused only after the lock is released: sending an answer can involve several tries with
    // pauses, and stop requests need the mutex meanwhile.
    if (running_to) {
        return refuse(replies, start.request_id,
                      LumoOutRefusal{"lumo_out_running",
                                     fmt::format("A Lumo out to {} is running on this device. Disconnect it first.",
                                                 *running_to),
                                     Json{{"running_to", *running_to}}});
    }

    const auto ttl = std::chrono::duration_cast<std::chrono::steady_clock::duration>(start.ttl);
    if (reuse) {
        log_info("lumoOut {}: the Lumo out to {} already reaches it - reused", replace_control_chars(start.request_id),
                 replace_control_chars(target->display));
        std::lock_guard lock(state->mutex);
        // Checked again because the lock was released after the decision to reuse, and a stop or
        // the watch may have taken the record since.
        if (state->running) {
            auto& running = *state->running;
            // The id is added once, so a later stop with this request's id finds the shared record
            // too.
            if (start.lumo_id && std::ranges::find(running.lumo_ids, *start.lumo_id) == running.lumo_ids.end()) {
                running.lumo_ids.push_back(*start.lumo_id);
            }
            const MonoTime until = state->clock.now() + ttl;
            // Reuse can lengthen the Lumo-out but not shorten it. With 10 minutes left, a ttl of 5
            // changes nothing and a ttl of 30 moves the end to 30 minutes from now. Both clocks
            // move together, since the wall time is the one reported.
            if (until > running.expires_at) {
                running.expires_at = until;
                running.expires_at_wall = std::chrono::system_clock::now() + ttl;
            }
        }
    } else {
        // Runs without the mutex, as it may take as long as the request's wait. The `starting`
        // flag keeps a second start out during that time.
        if (auto refused = backend.connect(start, *target, start.wait)) {
            backend.disconnect();
            return refuse(replies, start.request_id, *refused);
        }
        std::uint64_t generation = 0;
        {
            std::lock_guard lock(state->mutex);
            // Each new record gets the next number, the first being 1. It ties a watch to its own
            // record, so that it can tell a later Lumo-out from the one it was started for.
            generation = ++state->generation;
            // The ttl counts from here, after the connection is made, not from the arrival of the
            // request. An empty port list is stored as no list, which `covers` reads as the whole
            // target.
            RunningLumoOut running{
                .request_id = start.request_id,
                .target_key = target->key,
                .display = target->display,
                .client_name = client_name,
                .lumo_ids = {},
                .ports = start.ports.empty() ? std::nullopt : std::optional(start.ports),
                .expires_at = state->clock.now() + ttl,
                .expires_at_wall = std::chrono::system_clock::now() + ttl,
                .generation = generation,
                .sink = sink,
            };
            // A record without ids matches no stop request.
            if (start.lumo_id) running.lumo_ids.push_back(*start.lumo_id);
            state->running = std::move(running);
        }
        // The watch holds its own share of the state and a copy of the number, because it runs on
        // after this request has returned.
        auto watch = state->threads.spawn("lumoout-watch", [state, generation](std::stop_token stop) {
            run_lumoout_watch(state, generation, std::move(stop));
        });
        if (!watch) {
            log_warn("lumoOut: no watcher ({}) - the ttl is not enforced, stopping it", watch.error().message);
            end_lumoout(*state, "stopped", true);
        }
    }

    // Reused connections pass here as well. A path that is already direct skips the "connecting"
    // answer.
    if (!backend.is_direct()) {
        answer(replies, start.request_id, LumoReply{.state = "connecting", .reason = {}, .error = {}, .result = {}});
        const auto spent = state->clock.now() - started_at;
        // The wait covers the whole start, so time spent resolving and connecting is taken off. Of
        // 60 s with 45 s spent, 15 s remain; with 70 s spent the rest would be -10 s and is raised
        // to 1 s.
        auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(start.wait - spent);
        if (rest < 1s) rest = 1s;
        if (!backend.wait_direct(rest)) {
            // The record and the connection stay in place after this refusal, so a later request
            // for the same target can reuse them.
            return refuse(replies, start.request_id,
                          LumoOutRefusal{"no_direct_path",
                                         fmt::format("No direct path to {} within {} s. Telvoro keeps trying for up "
                                                     "to three minutes.",
                                                     target->display, start.wait.count()),
                                         std::nullopt});
        }
    }

    const auto addresses = backend.addresses();
    const auto target_varnet = target_varnet_address(addresses);
    const PortResults ports = probe_ports(backend, target_varnet, start.ports);

    Json result = Json::object();
    if (start.lumo_id) result["lumo_id"] = *start.lumo_id;
    // Without addresses the local one is reported as an empty string, while the two target fields
    // below become null.
    const std::string local = addresses ? addresses->local_varnet : std::string();
    result["local_varnet"] = local;
    result["target_address"] = addresses && addresses->target_address ? Json(*addresses->target_address) : Json();
    result["target_varnet"] = target_varnet ? Json(*target_varnet) : Json();
    result["reachable_ports"] = ports.reachable;
    result["unreachable_ports"] = ports.unreachable;
    result["scope"] = start.ports.empty() ? "network" : "ports";
    // Holds here because the path was either direct at the check above or became so within the
    // wait.
    result["direct_path"] = true;
    {
        std::lock_guard lock(state->mutex);
        // Taken from the record and not from this request's ttl, since a reused Lumo-out may end
        // later. It is null when the record was ended during the probes.
        result["expires_at"] = state->running ? Json(format_expiry(state->running->expires_at_wall)) : Json();
    }
    log_info("lumoOut {}: ready - {} reaches {} at {} (ports open {}, closed {})",
             replace_control_chars(start.request_id), replace_control_chars(local),
             replace_control_chars(target->display), replace_control_chars(target_varnet.value_or("-")),
             port_list(ports.reachable), port_list(ports.unreachable));
    answer(replies, start.request_id,
           LumoReply{.state = "ready", .reason = std::nullopt, .error = std::nullopt, .result = std::move(result)});
}

void run_start(const LumoOutStart& start, const std::shared_ptr<LumoOutState>& state,
               const std::shared_ptr<const LumoReplySink>& sink) {
    // Asked before `starting` is claimed, so this refusal has no flag to give back.
    if (auto refused = state->backend->check_available()) return refuse(*sink, start.request_id, *refused);
    bool busy = false;
    {
        std::lock_guard lock(state->mutex);
        // Test and set in one step under the lock: of two starts arriving together, exactly one
        // sees false and goes on.
        busy = std::exchange(state->starting, true);
    }
    // Leaves without clearing the flag, which belongs to the start that is under way.
    if (busy) return refuse(*sink, start.request_id, LumoOutRefusal{"busy", "Another Lumo out is being started.", {}});
    const MonoTime started_at = state->clock.now();
    run_start_steps(start, state, sink, started_at);
    std::lock_guard lock(state->mutex);
    // Cleared after the final answer has been sent, so a start arriving before that is still told
    // "busy".
    state->starting = false;
}

}  // namespace

// Sends a request to its branch by the alternative it holds. An invalid one is answered only if
// its id could be read, because an answer needs an id to refer to.
void run_lumoout_session(const LumoOutRequest& request, const std::shared_ptr<LumoOutState>& state,
                         const std::shared_ptr<const LumoReplySink>& sink) {
    if (const auto* invalid = std::get_if<LumoOutInvalid>(&request.value)) {
        if (!invalid->request_id.empty()) {
            answer(*sink, invalid->request_id,
                   LumoReply{.state = "failed", .reason = "invalid_request",
                             .error = "The Lumo out request could not be read.", .result = std::nullopt});
        }
        return;
    }
    if (const auto* stop = std::get_if<LumoOutStop>(&request.value)) return run_stop(*stop, *state, *sink);
    // std::get throws when the value holds another type, so a new kind of request needs its own
    // branch above this line.
    run_start(std::get<LumoOutStart>(request.value), state, sink);
}

}  // namespace telvoro::vip
