#include "sessions/discovered/discovered_routes.h"

#include <chrono>
#include <charconv>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "sessions/discovered/discovery.h"
#include "sessions/discovered/process_scan.h"
#include "sessions/discovered/transcript.h"
#include "sessions/agent_sessions.h"
#include "host/host_context.h"
#include "sessions/context.h"
#include "sessions/read_log.h"
#include "base/clock.h"
#include "base/text.h"
#include "core/log.h"

namespace telvoro {

namespace {

std::int64_t unix_now_ms() {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return ms < 0 ? 0 : ms;
}

bool can_continue(const DiscoveredSession& session) {
    switch (session.cli) {
        case AiCli::Claude: return true;
        case AiCli::Codex: return !session.cwd.empty();
        case AiCli::Gemini: return session.newest;
    }
    return false;
}

std::optional<std::string_view> claude_key(const DiscoveredSession& session) {
    if (session.cli != AiCli::Claude) return std::nullopt;
    return session.key;
}

Json discovered_json(const DiscoveredSession& session, bool running) {
    Json object = {{"sessionId", session.sessionId},
                   {"cwd", session.cwd},
                   {"lastActiveAt", format_utc_time(session.lastActive)},
                   {"running", running},
                   {"cli", ai_cli_name(session.cli)},
                   {"canContinue", can_continue(session)}};
    if (session.cli == AiCli::Claude) {
        object["permissionMode"] = session.permissionMode;
        object["title"] = session.title;
    } else if (!session.title.empty()) {
        object["title"] = session.title;
    }
    return object;
}

std::optional<std::int64_t> signed_param(const QueryMap& query, const char* name) {
    const auto it = query.find(name);
    if (it == query.end()) return std::nullopt;
    std::int64_t value = 0;
    const std::string& text = it->second;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

void log_agentic_read_throttled(ReadLog& read_log, std::string_view account, SessionAccess access,
                                std::string_view what, std::string_view item_id) {
    log_agentic_read_throttled(read_log, account, static_cast<CallerAccess>(access), what, item_id,
                               real_clock().now_unix());
}

namespace {

// The list once every file is read: the tools' sessions, those held and
// running left out, each with whether it runs now.
JsonAnswer discovered_list_answer(DiscoveryWalk& walk, SessionsContext& held_sessions) {
    std::vector<DiscoveredSession> sessions = walk.take(AiCli::Claude, kClaudeListLimit);
    for (auto more : {walk.take(AiCli::Gemini, kOtherListLimit), walk.take(AiCli::Codex, kOtherListLimit)}) {
        sessions.insert(sessions.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
    }
    const auto running = find_running_discovered_sessions(held_sessions.registry, sessions);
    auto listed = std::make_shared<std::vector<std::pair<DiscoveredSession, bool>>>();
    for (auto& session : sessions) {
        if (is_held_and_running(held_sessions.registry, session.sessionId, claude_key(session))) continue;
        const bool runs = running && running->contains(session.key);
        listed->emplace_back(std::move(session), runs);
    }
    // Written a session at a time from the records kept, not as a tree of
    // values beside them.
    JsonAnswer answer;
    answer.pieces = [listed, head = fmt::format(R"({{"livenessKnown":{},"sessions":[)", running.has_value())] {
        auto next = std::make_shared<std::size_t>(0);
        return json_list_pieces(
            head,
            [listed, next]() -> std::optional<std::string> {
                if (*next >= listed->size()) return std::nullopt;
                const auto& [session, runs] = (*listed)[(*next)++];
                return to_wire_json(discovered_json(session, runs));
            },
            "]}");
    };
    return answer;
}

}  // namespace

JsonAnswer answer_discovered_list(HostContext& host, SessionsContext& held_sessions) {
    reconcile_held_sessions(held_sessions);
    // Thousands of files may be read: a few a step, each step in the caller's
    // turn on the host's pool, and none after the host's stop.
    auto walk = std::make_shared<DiscoveryWalk>(host.home_dir, shown_files_of(host));
    JsonAnswer answer;
    answer.more = [walk, &held_sessions, stop = host.work_stop.get_token()]() -> std::optional<JsonAnswer> {
        if (!walk->read_some(kDiscoveryStepFiles, stop)) return std::nullopt;
        return discovered_list_answer(*walk, held_sessions);
    };
    return answer;
}

JsonAnswer answer_transcript(HostContext& host, SessionsContext& held_sessions, std::string_view id, const QueryMap& query,
                             const std::string& user_id, SessionAccess access) {
    log_agentic_read_throttled(held_sessions.read_log, user_id, access, "transcript", id);
    return answer_transcript(host, held_sessions, id, query);
}

JsonAnswer answer_transcript(HostContext& host, SessionsContext& held_sessions, std::string_view id, const QueryMap& query) {
    const auto file = find_claude_session_file(host.home_dir, id);
    if (!file) return no_session_answer();
    const ShownFiles shown = shown_files_of(host);
    const auto page = read_transcript(*file, since_param(query, -1), shown);
    if (!page) return no_session_answer();

    bool running = false;
    const auto sessions = discover_claude_sessions(host.home_dir, kLookupLimit, shown);
    const bool listed = std::any_of(sessions.begin(), sessions.end(),
                                    [&](const DiscoveredSession& session) { return session.sessionId == id; });
    if (listed) {
        const auto live = find_running_discovered_sessions(held_sessions.registry, sessions);
        running = live && live->contains(std::string(id));
    }
    if (!running) {
        const auto held = lookup_held_session(held_sessions.registry, id);
        running = held && session_is_running(*held);
    }
    return {200, Json{{"entries", page->entries},
                      {"next", page->next},
                      {"truncatedBefore", page->truncatedBefore},
                      {"running", running}}};
}

JsonAnswer answer_activity(HostContext& host, std::string_view id, const QueryMap& query) {
    const auto file = find_claude_session_file(host.home_dir, id);
    if (!file) return no_session_answer();
    auto activity = session_activity(*file, signed_param(query, "own"), unix_now_ms(), shown_files_of(host));
    if (!activity) return no_session_answer();
    return {200, std::move(*activity)};
}

}  // namespace telvoro
