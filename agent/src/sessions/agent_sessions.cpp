#include "sessions/agent_sessions.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <map>
#include <set>

#include <fmt/format.h>

#include "base/kept_first.h"
#include "base/text.h"
#include "core/log.h"
#include "host/host_context.h"
#include "host/wire/answers.h"
#include "platform/signals.h"
#include "platform/socket_owner.h"
#include "sessions/context.h"
#include "sessions/mirror.h"
#include "sessions/records.h"

namespace telvoro {

namespace fs = std::filesystem;

namespace {

// The holder is known to be gone: its socket is not there or nobody listens
// on it, or its process no longer exists. A holder that is busy (all client
// places taken) or slow to answer still runs and must stay reachable. Across
// a boundary the record's process id is the home's user's word and is not
// looked at: only what its socket does counts.
bool holder_is_gone(const Error& error, const Meta& meta, const SessionsFolder& dir) {
    if (error.sys_errno == ECONNREFUSED || error.sys_errno == ENOENT) return true;
    if (meta.holder_pid == 0 || dir.owner) return false;
    const Status reached = platform::send_signal(static_cast<pid_t>(meta.holder_pid), 0);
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

// A holder an older root agent started, before holders ran as the home's
// owner, goes on as root in a home that is now the user's: its tool would
// read what the user writes there with root's rights, so it is ended, never
// adopted. Only the record's own socket in the sessions folder counts,
// reached beneath the home with no link on the way, and only when the kernel
// says root listens there; nothing is waited on.
bool end_earlier_root_holder(const Meta& meta, const SessionsFolder& dir) {
    if (!dir.owner || ::geteuid() != 0) return false;
    const HolderSocket socket = holder_socket_of(meta, dir);
    if (socket.refused || !socket.folder || socket.folder->acting_users_only) return false;
    const auto folder = socket.folder->open();
    if (!folder) return false;
    const auto address = folder->socket_address(socket.name);
    if (!address) return false;
    const UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return false;
    int r;
    do r = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address);
    while (r != 0 && errno == EINTR);
    if (r != 0) return false;
    if (const auto peer = local_socket_peer(fd.get()); !peer || peer->uid != 0) return false;
    if (!send_line(fd.get(), "{\"type\":\"end\"}\n")) return false;
    log_info("agentic lumo: ended session holder {} an earlier root agent left running in the home",
             truncate_utf8(meta.hid, 8));
    return true;
}

// A finished record is listed unless a record of the same session that
// started no earlier is already there.
bool newer_record_listed(SessionRegistry& registry, const HeldSession& session) {
    for (const auto& listed : list_registered_sessions(registry)) {
        if (listed->session_id == session.session_id && listed->started_at >= session.started_at) return true;
    }
    return false;
}

void list_finished_record(SessionRegistry& registry, const Meta& meta, const SessionsFolder& dir) {
    const HeldSessionRef session = adopt_held_session(meta, dir);
    if (newer_record_listed(registry, *session)) {
        note_seen_hid(registry, session->hid);
    } else {
        register_held_session(registry, session);
    }
}

// The running records a pass asks the holders of: those of the holders this
// agent started first, every one of them, then the claims up to the adopted
// sessions' room; the rest wait their retry like a holder that did not answer.
class RunningRecords {
public:
    RunningRecords(SessionRegistry& registry, MonoTime now)
        : registry_(registry), now_(now), own_(own_holders(registry.own)),
          room_(kMaxAdoptedSessions - std::min(kMaxAdoptedSessions, count_adopted_running(registry))) {}

    void offer(Meta&& meta) {
        // A listed holder is mirrored already, whatever was forgotten of its record.
        if (const auto listed = listed_hids(registry_); std::ranges::find(listed, meta.hid) != listed.end()) {
            note_seen_hid(registry_, meta.hid);
        } else if (listed_own(meta.hid)) {
            records_.insert(records_.begin() + static_cast<std::ptrdiff_t>(own_count_++), std::move(meta));
        } else if (records_.size() - own_count_ < room_) {
            records_.push_back(std::move(meta));
        } else {
            note_unanswered_hid(registry_, meta.hid, now_);
        }
    }
    [[nodiscard]] bool has(const std::string& hid) const {
        return std::ranges::any_of(records_, [&hid](const Meta& meta) { return meta.hid == hid; });
    }
    std::vector<Meta>& records() { return records_; }

    // What the holder of record `index` keeps once it answered: the full
    // window when the kernel names its listener as the holder this agent
    // started; a claim's window while the claims' room lasts; else nothing.
    std::optional<MirrorKeep> keep(std::size_t index, pid_t listener) {
        if (index < own_count_ && is_own_holder(own_, records_[index].hid, listener)) {
            own_matched_[index] = listener;
            return MirrorKeep{.kept_bytes = kMaxRecentBytes, .adopted = false};
        }
        if (claims_taken_ == room_) return std::nullopt;
        ++claims_taken_;
        return MirrorKeep{.kept_bytes = kMaxAdoptedRecentBytes, .adopted = true};
    }
    // The listed holder's process of record `index` when it is the agent's own; 0 otherwise.
    [[nodiscard]] pid_t own_holder_of(std::size_t index) const {
        const auto it = own_matched_.find(index);
        return it == own_matched_.end() ? 0 : it->second;
    }

private:
    [[nodiscard]] bool listed_own(const std::string& hid) const {
        return std::ranges::any_of(own_, [&hid](const OwnHolder& holder) { return holder.hid == hid; });
    }

    SessionRegistry& registry_;
    MonoTime now_;
    std::vector<OwnHolder> own_;
    std::size_t room_;
    std::vector<Meta> records_;
    std::size_t own_count_ = 0;
    std::size_t claims_taken_ = 0;
    std::map<std::size_t, pid_t> own_matched_;
};

// Each asked holder that took the mirror is listed; a gone one's record is
// marked lost and listed as finished; any other waits its retry.
std::size_t take_probed(SessionRegistry& registry, const SessionsFolder& dir, RunningRecords& running,
                        std::vector<Result<HeldSessionRef>>& probed, MonoTime now) {
    std::size_t mirrored = 0;
    std::vector<Meta>& records = running.records();
    for (std::size_t i = 0; i < records.size(); ++i) {
        Meta& meta = records[i];
        if (probed[i]) {
            ++mirrored;
            if (const pid_t own = running.own_holder_of(i); own != 0) {
                (*probed[i])->started_here = true;
                (*probed[i])->holder_pid = static_cast<std::uint32_t>(own);
            }
            register_held_session(registry, *probed[i]);
            continue;
        }
        const Error& error = probed[i].error();
        if (error.sys_errno == ENOSPC) {
            note_unanswered_hid(registry, meta.hid, now);
            continue;
        }
        const bool ended = error.sys_errno == EACCES && end_earlier_root_holder(meta, dir);
        if (!ended && !holder_is_gone(error, meta, dir)) {
            note_unanswered_hid(registry, meta.hid, now);
            continue;
        }
        if (!ended) {
            remove_stale_socket(holder_socket_of(meta, dir));
            log_info("agentic lumo: removed a stale session holder {}", truncate_utf8(meta.hid, 8));
        }
        meta.state = "lost";
        (void)write_meta(dir, meta.hid, meta);
        list_finished_record(registry, meta, dir);
    }
    return mirrored;
}

std::string error_kind_words(const Error& error) {
    return error.sys_errno != 0 ? std::string(io_error_words(error.sys_errno)) : std::string("other error");
}

}  // namespace

std::size_t reconcile_held_sessions(SessionRegistry& registry, const SessionsFolder& dir,
                                    const std::shared_ptr<HooksContext>& hooks, PassTurn turn) {
    // One pass at a time, and each reads only the records not seen yet: a
    // home may keep many records of a megabyte, and every list passes here.
    // A caller that need not wait answers with what the pass under way has
    // published so far.
    std::unique_lock passing(registry.reconcile_lock, std::defer_lock);
    if (turn == PassTurn::Wait) {
        passing.lock();
    } else if (!passing.try_lock()) {
        return 0;
    }
    const MonoTime now = registry.clock->now();
    const std::vector<std::string> before = listed_hids(registry);
    // What is left of them once the walk has met the records seen before
    // names records that are gone.
    std::set<std::string> unmet = seen_hids_of(registry);
    std::set<std::string> unmet_unanswered = unanswered_hids_of(registry);
    const auto passed_over = [&](const std::string& hid) {
        if (unanswered_until_later(registry, hid, now)) {
            unmet_unanswered.erase(hid);
            return true;
        }
        unmet_unanswered.erase(hid);
        if (!hid_seen(registry, hid)) return false;
        unmet.erase(hid);
        return true;
    };
    // The running records are gathered as the walk meets them, so no holder
    // waits behind newer records; of the finished ones only those the list
    // could show are kept, and read whole again once their turn comes.
    RunningRecords running(registry, now);
    KeptFirst<RecordOutline, NewerRecordFirst> finished(kMaxListedSessions);
    const bool walked = walk_held_sessions(dir, passed_over, [&](Meta&& meta) {
        if (is_running_state(meta.state)) {
            running.offer(std::move(meta));
        } else {
            finished.offer(outline_of(std::move(meta)));
        }
    });
    for (const RecordOutline& outline : finished.take()) {
        if (hid_seen(registry, outline.hid) || running.has(outline.hid)) continue;
        auto read = read_held_session(dir, outline.hid);
        if (!read) continue;
        if (is_running_state(read->state)) {
            running.offer(std::move(*read));
        } else {
            list_finished_record(registry, *read, dir);
        }
    }
    // Every holder asked at once, and the whole pass waits on them once.
    std::stop_source stop;
    const std::stop_callback at_stop(registry.pass_stop.get_token(), [&stop] { stop.request_stop(); });
    const std::stop_callback at_threads_stop(registry.threads.stop_token(), [&stop] { stop.request_stop(); });
    auto probed = mirror_held_sessions(running.records(), dir, registry.threads,
                                       MirrorWait{.limit = registry.pass_limit,
                                                  .stop = stop.get_token(),
                                                  .clock = *registry.clock,
                                                  .keep = [&running](std::size_t index, pid_t listener) {
                                                      return running.keep(index, listener);
                                                  }});
    const std::size_t mirrored = take_probed(registry, dir, running, probed, now);
    if (walked) {
        forget_seen_hids(registry, unmet);
        forget_unanswered_hids(registry, unmet_unanswered);
    }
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

std::size_t reconcile_held_sessions(SessionsContext& held, PassTurn turn) {
    return reconcile_held_sessions(held.registry, sessions_folder_of(held), held.hooks, turn);
}

HeldSessionRef find_held_session(SessionsContext& held, std::string_view id) {
    if (auto found = lookup_held_session(held.registry, id)) return found;
    // A record the pass under way is looking at may be the one asked for.
    reconcile_held_sessions(held, PassTurn::Wait);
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
