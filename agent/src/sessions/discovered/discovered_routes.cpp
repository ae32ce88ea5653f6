/*
 * Answers the requests for the list of discovered sessions, for a transcript and for a session's
 * activity. The list is prepared in steps, as many files may have to be read, and its body is then
 * written from the kept records. A transcript's body is streamed from the file through a reader.
 * Both bodies come from makers that can run more than once, so a maker keeps its progress apart
 * from what the makings share.
 */
#include "sessions/discovered/discovered_routes.h"

#include <algorithm>
#include <chrono>
#include <charconv>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/text.h"
#include "core/log.h"
#include "host/host_context.h"
#include "host/memory/memory_turns.h"
#include "sessions/agent_sessions.h"
#include "sessions/context.h"
#include "sessions/discovered/discovery.h"
#include "sessions/discovered/process_scan.h"
#include "sessions/discovered/transcript.h"
#include "sessions/read_log.h"

namespace telvoro {

namespace {

std::int64_t unix_now_ms() {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // A clock set before 1970 would give a negative time; it counts as 0.
    return ms < 0 ? 0 : ms;
}

// Has to agree with the test in continue_checked, or the list would offer sessions that the
// continue request then refuses.
bool can_continue(const DiscoveredSession& session) {
    switch (session.cli) {
        case AiCli::Claude: return true;
        case AiCli::Codex: return !session.cwd.empty();
        case AiCli::Gemini: return session.newest;
    }
    return false;
}

// Only a Claude key is handed to the registry as a second id; the other tools' sessions are looked
// up there by their listed id alone.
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
    // Claude entries carry a title and a mode even when these are empty, while the other tools'
    // entries leave an empty title out.
    if (session.cli == AiCli::Claude) {
        object["permissionMode"] = session.permissionMode;
        object["title"] = session.title;
    } else if (!session.title.empty()) {
        object["title"] = session.title;
    }
    return object;
}

// The whole text must be a number: "-3" gives -3, while "", "12x", "+5" and a value beyond 64 bits
// count as not given.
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
    // No value means that the running processes could not be determined. Each session is then
    // listed as not running, and "livenessKnown" false tells the reader not to rely on it.
    const auto running = find_running_discovered_sessions(held_sessions.registry, sessions);
    auto listed = std::make_shared<std::vector<std::pair<DiscoveredSession, bool>>>();
    for (auto& session : sessions) {
        // Must come before the move below, which empties the session's fields.
        if (is_held_and_running(held_sessions.registry, session.sessionId, claude_key(session))) continue;
        const bool runs = running && running->contains(session.key);
        listed->emplace_back(std::move(session), runs);
    }
    // Written a session at a time from the records kept, not as a tree of
    // values beside them.
    JsonAnswer answer;
    answer.pieces = [listed, head = fmt::format(R"({{"livenessKnown":{},"sessions":[)", running.has_value())] {
        // Each making gets its own position and shares only the list, so a second making starts
        // again at the first session.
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
    // An empty result means that reading is not finished and asks to be called again; the last
    // step returns the list itself. The walk is shared because it keeps its place between steps,
    // while the held sessions are only referred to and must outlive the answer.
    answer.more = [walk, &held_sessions, stop = host.work_stop.get_token()]() -> std::optional<JsonAnswer> {
        if (!walk->read_some(kDiscoveryStepFiles, stop)) return std::nullopt;
        return discovered_list_answer(*walk, held_sessions);
    };
    return answer;
}

JsonAnswer answer_transcript(HostContext& host, SessionsContext& held_sessions, std::string_view id, const QueryMap& query,
                             const std::string& user_id, SessionAccess access) {
    // Noted before the lookup, so a request for a session that does not exist is logged as well.
    log_agentic_read_throttled(held_sessions.read_log, user_id, access, "transcript", id);
    return answer_transcript(host, held_sessions, id, query);
}

namespace {

// The transcript's body written an entry at a time. Each making reads the
// same window anew (the first one was opened with the request), so the answer
// holds the line being read and a window of text, never the window's entries.
BodyMaker transcript_body(std::shared_ptr<std::optional<TranscriptReader>> opened, std::filesystem::path file,
                          std::int64_t since, ShownFiles shown, bool running) {
    // Fixed at the first opening and passed to later ones, so text added to the file meanwhile
    // does not change the window between two makings.
    const std::uint64_t size = (*opened)->size();
    return [=]() -> BodyPieces {
        // The first making takes the reader that is already open and leaves nothing behind, which
        // makes later makings open their own.
        auto reader = std::make_shared<std::optional<TranscriptReader>>(std::exchange(*opened, std::nullopt));
        if (!*reader) *reader = TranscriptReader::open(file, since, shown, size);
        return [reader, running, started = false, first = true](std::string& out, std::size_t want) mutable {
            const std::size_t start = out.size();
            if (!started) {
                started = true;
                out += R"({"entries":[)";
            }
            // Gone since it was sized: the body comes out short and is cut off.
            if (!*reader) return false;
            TranscriptReader& entries = **reader;
            // Stops at the first entry that reaches the wanted size, so a piece may be larger than
            // asked by up to one entry. True means that more follows, false that the body is
            // complete or cut off.
            while (out.size() - start < want) {
                if (!first) out += ',';
                const std::size_t before = out.size();
                if (!entries.next_text(out)) {
                    // The comma was written before it was known whether an entry follows. If it
                    // sits at position 100, "before" is 101 and the text is cut back to 100; with
                    // no entry written there is no comma to take off.
                    out.resize(before - (first ? 0 : 1));
                    out += fmt::format(R"(],"next":{},"running":{},"truncatedBefore":{}}})", entries.next_offset(),
                                       running, entries.truncated_before());
                    return false;
                }
                first = false;
            }
            return true;
        };
    };
}

}  // namespace

JsonAnswer answer_transcript(HostContext& host, SessionsContext& held_sessions, std::string_view id, const QueryMap& query) {
    const auto file = find_claude_session_file(host.home_dir, id, shown_files_of(host));
    if (!file) return no_session_answer();
    const ShownFiles shown = shown_files_of(host);
    const std::int64_t since = since_param(query, -1);
    auto reader = TranscriptReader::open(*file, since, shown);
    if (!reader) return no_session_answer();

    // Looks for a process running the session first and asks the registry only if there is none,
    // so a session held here counts as running too.
    bool running = discovered_claude_session_runs(held_sessions.registry, host.home_dir, *file, id, shown);
    if (!running) {
        const auto held = lookup_held_session(held_sessions.registry, id);
        running = held && session_is_running(*held);
    }
    // The reader holds the line it reads twice over (as read, and made valid
    // UTF-8), at most the window, beside the answer's own window.
    const std::uint64_t window = reader->size() - transcript_window(reader->size(), since).start;
    JsonAnswer answer;
    // A window of 1 MiB asks for 2.5 MiB: twice the window and 512 KiB more. Small windows get the
    // default amount.
    answer.memory = std::max<std::size_t>(kDefaultAnswerMemory, 2 * window + 512 * 1024);
    answer.pieces = transcript_body(std::make_shared<std::optional<TranscriptReader>>(std::move(reader)), *file, since,
                                    shown, running);
    return answer;
}

JsonAnswer answer_activity(HostContext& host, std::string_view id, const QueryMap& query) {
    const auto file = find_claude_session_file(host.home_dir, id, shown_files_of(host));
    if (!file) return no_session_answer();
    // A missing or malformed "own" is passed on as no value and does not fail the request.
    auto activity = session_activity(*file, signed_param(query, "own"), unix_now_ms(), shown_files_of(host));
    if (!activity) return no_session_answer();
    return {200, std::move(*activity)};
}

}  // namespace telvoro
