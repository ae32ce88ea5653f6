#include "sessions/agent_sessions.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <set>

#include <fmt/format.h>

#include "base/kept_first.h"
#include "base/text.h"
#include "core/log.h"
#include "host/host_context.h"
#include "host/wire/answers.h"
#include "platform/signals.h"
#include "sessions/context.h"
#include "sessions/mirror.h"
#include "sessions/records.h"

namespace telvoro {

namespace fs = std::filesystem;

namespace {

// The holder is known to be gone: its socket is not there or nobody listens
// on it, or its process no longer exists. A holder that is busy (all client
// places taken) or slow to answer still runs and must stay reachable.
bool holder_is_gone(const Error& error, std::uint32_t holder_pid) {
    if (error.sys_errno == ECONNREFUSED || error.sys_errno == ENOENT) return true;
    if (holder_pid == 0) return false;
    const Status reached = platform::send_signal(static_cast<pid_t>(holder_pid), 0);
    return !reached && reached.error().sys_errno == ESRCH;
}

// Removes the socket of a gone holder; only a socket, never what may have
// been put in its place, and across a boundary only as the owner beneath its
// folder (a refused one is left alone: it was never the holder's).
void remove_stale_socket(const HolderSocket& socket) {
    if (socket.refused) return;
    if (socket.folder) {
        if (const auto folder = socket.folder->open()) (void)folder->unlink_socket(socket.name);
        return;
    }
    const fs::path& path = socket.path;
    struct stat info {};
    if (::lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode)) ::unlink(path.c_str());
}

// A finished record is listed unless a record of the same session that
// started no earlier is already there.
bool newer_record_listed(SessionRegistry& registry, const HeldSession& session) {
    for (const auto& listed : list_registered_sessions(registry)) {
        if (listed->session_id == session.session_id && listed->started_at >= session.started_at) return true;
    }
    return false;
}

// A running record's holder mirrored and listed, or left for a later pass
// while it still runs unreached: none. A gone holder's record is marked lost
// and given back, to be listed as a finished one.
std::optional<Meta> take_running_record(SessionRegistry& registry, const SessionsFolder& dir, Meta meta,
                                        std::size_t& mirrored) {
    // A listed holder is mirrored already, whatever was forgotten of its record.
    if (const auto listed = listed_hids(registry); std::ranges::find(listed, meta.hid) != listed.end()) {
        note_seen_hid(registry, meta.hid);
        return std::nullopt;
    }
    auto live = mirror_held_session(meta, dir, registry.threads);
    if (live) {
        ++mirrored;
        register_held_session(registry, *live);
        return std::nullopt;
    }
    if (!holder_is_gone(live.error(), meta.holder_pid)) return std::nullopt;
    remove_stale_socket(holder_socket_of(meta, dir));
    meta.state = "lost";
    (void)write_meta(dir, meta.hid, meta);
    log_info("agentic lumo: removed a stale session holder {}", truncate_utf8(meta.hid, 8));
    return meta;
}

std::string error_kind_words(const Error& error) {
    return error.sys_errno != 0 ? std::string(io_error_words(error.sys_errno)) : std::string("other error");
}

}  // namespace

std::size_t reconcile_held_sessions(SessionRegistry& registry, const SessionsFolder& dir,
                                    const std::shared_ptr<HooksContext>& hooks) {
    // One pass at a time, and each reads only the records not seen yet: a
    // home may keep many records of a megabyte, and every list passes here.
    std::lock_guard passing(registry.reconcile_lock);
    const std::vector<std::string> before = listed_hids(registry);
    std::size_t mirrored = 0;
    // What is left of it once the walk has met the records seen before
    // names records that are gone.
    std::set<std::string> unmet = seen_hids_of(registry);
    const auto seen = [&registry, &unmet](const std::string& hid) {
        if (!hid_seen(registry, hid)) return false;
        unmet.erase(hid);
        return true;
    };
    // A running record is taken as the walk meets it, every one of them, so
    // no holder waits behind newer records; of the finished ones only those
    // the list could show are kept, and read whole again once their turn comes.
    KeptFirst<RecordOutline, NewerRecordFirst> finished(kMaxListedSessions);
    const bool walked = walk_held_sessions(dir, seen, [&](Meta&& meta) {
        if (is_running_state(meta.state)) {
            auto lost = take_running_record(registry, dir, std::move(meta), mirrored);
            if (!lost) return;
            meta = std::move(*lost);
        }
        finished.offer(outline_of(std::move(meta)));
    });
    for (const RecordOutline& outline : finished.take()) {
        if (hid_seen(registry, outline.hid)) continue;
        auto read = read_held_session(dir, outline.hid);
        if (!read) continue;
        Meta meta = std::move(*read);
        if (is_running_state(meta.state)) {
            auto lost = take_running_record(registry, dir, std::move(meta), mirrored);
            if (!lost) continue;
            meta = std::move(*lost);
        }
        const HeldSessionRef session = adopt_held_session(meta, dir);
        if (newer_record_listed(registry, *session)) {
            note_seen_hid(registry, session->hid);
        } else {
            register_held_session(registry, session);
        }
    }
    if (walked) forget_seen_hids(registry, unmet);
    if (mirrored > 0) {
        const std::set<std::string> listed_before(before.begin(), before.end());
        for (const auto& session : list_registered_sessions(registry)) {
            if (session_is_running(*session) && !listed_before.contains(session->hid)) {
                spawn_agent_hooks_thread(hooks, session, true);
            }
        }
    }
    return mirrored;
}

std::size_t reconcile_held_sessions(SessionsContext& held) {
    return reconcile_held_sessions(held.registry, sessions_folder_of(held), held.hooks);
}

HeldSessionRef find_held_session(SessionsContext& held, std::string_view id) {
    if (auto found = lookup_held_session(held.registry, id)) return found;
    reconcile_held_sessions(held);
    return lookup_held_session(held.registry, id);
}

std::size_t end_agent_held_sessions(SessionsContext& held) {
    std::size_t ended = 0;
    for (const auto& session : list_registered_sessions(held.registry)) {
        if (!session_is_running(*session) || (session->origin != "agent" && session->origin != "takeover")) continue;
        end_held_session(*session);
        ++ended;
    }
    return ended;
}

JsonAnswer start_agent_session(const HostContext& host, SessionsContext& held, const std::string& session_id, AiCli cli,
                               const std::string& program, std::vector<std::string> args, const std::string& cwd,
                               const std::string& label, const std::string& started_by, std::string_view how,
                               bool bypass) {
    if (count_running_sessions(held.registry) >= kMaxAgentSessions) {
        return {429, agent_error_json("AGENT-TOO-MANY",
                                      fmt::format("this device already runs {} agent sessions", kMaxAgentSessions))};
    }
    const std::string name(ai_cli_name(cli));
    // What the home's user can write runs as the home's owner or not at all.
    const auto owner = home_owner_of(host.home_dir.string());
    if (!owner) {
        return {500, agent_error_json("AGENT-START-FAILED", fmt::format("{} could not be started: {}", name,
                                                                        error_kind_words(owner.error())))};
    }
    if (cli == AiCli::Claude && held.hooks) {
        if (const auto paths = hook_file_paths(*held.hooks, session_id)) {
            if (auto written = write_hooks_settings(*held.hooks, *paths)) {
                args.push_back("--settings");
                args.push_back(paths->settings.string());
            } else {
                log_warn("agentic lumo: no hooks file: {}", error_kind_words(written.error()));
            }
        }
    }
    HoldRequest request;
    request.session_id = session_id;
    request.cli = name;
    if (cli == AiCli::Claude) request.claude_session_id = session_id;
    request.program = program;
    request.args = std::move(args);
    request.cwd = cwd;
    request.label = label;
    request.env = build_child_environment(host.home_dir, build_search_path(snapshot_cli_search_dirs(host)));
    request.started_by = started_by;
    request.origin = how == "took over" ? "takeover" : "agent";
    request.dir = held.sessions_dir;
    request.holder_executable = held.holder_executable;
    request.bypass = bypass;
    request.run_as = *owner;
    request.stop = host.work_stop.get_token();

    auto started = start_held_session(request, held.registry.threads);
    if (!started) {
        // The answer names only the kind of error; the log keeps the holder's words.
        log_warn("agentic lumo: {} could not be started: {}", name, replace_control_chars(started.error().message));
        return {500, agent_error_json("AGENT-START-FAILED", fmt::format("{} could not be started: {}", name,
                                                                        error_kind_words(started.error())))};
    }
    log_info("agentic lumo: {} {} session {} (by {})", how, name, truncate_utf8(session_id, 14),
             truncate_utf8(started_by, 14));
    const HeldSessionRef registered = register_held_session(held.registry, *started);
    if (registered == *started) spawn_agent_hooks_thread(held.hooks, registered, false);
    return {200, held_sessions_json(*registered)};
}

Json held_sessions_json(const HeldSession& session) {
    const bool running = session_is_running(session);
    return held_sessions_json(session, running ? query_holder_info(session.sock) : std::nullopt);
}

HeldSessionFacts held_session_facts(const HeldSession& session, const std::optional<Json>& holder_info) {
    HeldSessionFacts facts{.status = snapshot_session_status(session),
                           .last_activity = session.last_activity.load(),
                           .lost = session_is_lost(session),
                           .clients = std::nullopt};
    if (facts.status.state == SessionState::Running && holder_info) {
        const auto clients = holder_info->find("clients");
        facts.clients = clients != holder_info->end() ? *clients : Json(nullptr);
    }
    return facts;
}

Json held_sessions_json(const HeldSession& session, const HeldSessionFacts& facts) {
    const StatusSnapshot& status = facts.status;
    Json out = {{"sessionId", session.session_id},
                {"label", session.label},
                {"cwd", session.cwd},
                {"state", session_state_name(status.state)},
                {"exposed", true},
                {"seq", status.seq},
                {"startedAt", format_utc_time(static_cast<std::int64_t>(session.started_at))},
                {"cli", session.cli},
                {"hid", session.hid},
                {"origin", session.origin},
                {"lastActivity", format_utc_time(static_cast<std::int64_t>(
                                     std::max(session.started_at, facts.last_activity)))}};
    if (status.exit_code) out["exitCode"] = *status.exit_code;
    if (session.claude_session_id) out["claudeSessionId"] = *session.claude_session_id;
    if (facts.lost) out["lost"] = true;
    if (facts.clients) out["clients"] = *facts.clients;
    return out;
}

Json held_sessions_json(const HeldSession& session, const std::optional<Json>& holder_info) {
    return held_sessions_json(session, held_session_facts(session, holder_info));
}

JsonAnswer refuse_drive(const HeldSession& session) {
    log_info("agentic lumo: a caller tried to drive session {} it may not (refused)",
             truncate_utf8(session.session_id, 14));
    const std::string_view message =
        session.bypass ? "This session runs with bypassPermissions: only the device owner or a company admin may type "
                         "into it or stop it."
                       : "Only the member who started this session, the device owner or a company admin may type into "
                         "it or stop it.";
    return {403, agent_error_json("AGENT-READ-ONLY", message)};
}

JsonAnswer no_session_answer() { return {200, Json{{"error", "AGENT-NO-SESSION"}}}; }

std::int64_t since_param(const std::map<std::string, std::string>& query, std::int64_t fallback) {
    const auto it = query.find("since");
    if (it == query.end()) return fallback;
    std::string_view text = it->second;
    if (text.starts_with('+')) {
        text.remove_prefix(1);
        if (text.starts_with('-')) return fallback;
    }
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return fallback;
    return value;
}

}  // namespace telvoro
