/*
 * Answers session requests in three stages. The path is cut into decoded segments, then
 * route_session_request checks which device is meant, the shape of the id and whether the caller
 * may post at all, and only then does dispatch pick a handler by method, segment count and names.
 * The handlers rely on those checks having run and repeat only what depends on the one session,
 * such as whether this caller may drive it. Lists and outputs above a size limit leave as pieces
 * made on demand, with an estimate of the memory they may hold.
 */
#include "sessions/routes.h"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/files.h"
#include "base/text.h"
#include "core/log.h"
#include "host/answer_body.h"
#include "host/host_context.h"
#include "host/wire/answer_stream.h"
#include "host/wire/answers.h"
#include "host/wire/request.h"
#include "sessions/agent_sessions.h"
#include "sessions/context.h"
#include "sessions/discovered/discovered_routes.h"
#include "sessions/frames.h"
#include "sessions/output_answer.h"
#include "sessions/tools/cli_choices.h"
#include "sessions/tools/readiness.h"

namespace telvoro {

namespace {


// The code point at `i` of valid UTF-8, moving `i` past it.
char32_t next_code_point(std::string_view text, std::size_t& i) {
    const auto lead = static_cast<unsigned char>(text[i]);
    // The lead byte alone gives the length, which holds only for valid UTF-8; callers must convert
    // other input first.
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    // The mask keeps the lead byte's payload bits. For E2 80 A8 the length is 3, the mask 0x0F and
    // cp starts at 0x2; the two following bytes make it 0x80 and then 0x2028.
    char32_t cp = length == 1 ? lead : lead & (0x3F >> (length - 1));
    for (std::size_t k = 1; k < length && i + k < text.size(); ++k) {
        cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    }
    i += length;
    return cp;
}

// Unicode's White_Space property.
bool is_white_space(char32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

// Output up to this size is answered as one value; more is made in windows.
constexpr std::uint64_t kWholeOutputBytes = 64 * 1024;
// A list of sessions whose texts come to this much at most is made as one value.
constexpr std::size_t kWholeListTextBytes = 64 * 1024;

JsonAnswer no_endpoint() { return {404, Json{{"error", "no such endpoint"}}}; }

JsonAnswer refusal(int status, std::string_view code, std::string_view message) {
    return {status, agent_error_json(code, message)};
}

std::vector<std::string> path_segments(std::string_view path) {
    std::vector<std::string> out;
    // Empty parts are dropped, so leading, doubled and trailing slashes make no difference.
    // Decoding comes after the split, so an encoded slash stays inside its segment: "a%2Fb" is one
    // segment, "a/b".
    for (const std::string_view part : split(path, '/')) {
        if (!part.empty()) out.push_back(percent_decode(part));
    }
    return out;
}

// The device's own id as its identity keeps it; none without an install.
std::optional<std::string> own_device_id(const SessionsContext& held_sessions) {
    if (!held_sessions.layout) return std::nullopt;
    const auto text = read_layout_file(*held_sessions.layout, held_sessions.layout->identity_dir / "deviceuuid.txt", 4096);
    if (!text) return std::nullopt;
    std::string id = to_lower_ascii(trim(*text));
    // A file with nothing but white space counts as having no id.
    if (id.empty()) return std::nullopt;
    return id;
}

// Where "cli-choice.json" lies: the install's state folder, else the context's.
std::filesystem::path choices_dir(const SessionsContext& held_sessions) {
    return held_sessions.layout ? held_sessions.layout->state_dir : held_sessions.state_dir;
}

// Builds three views of the tools: "clis" names those with at least one path to show,
// "executables" has an entry for each tool even if its list is empty, and "ready" holds only
// verdicts already cached. A tool missing from "ready" is therefore unknown, not unready.
JsonAnswer detect_answer(HostContext& host, SessionsContext& held_sessions) {
    const ToolSearchDirs dirs = snapshot_cli_search_dirs(host);
    Json clis = Json::array();
    Json executables = Json::object();
    Json ready = Json::object();
    for (const AiCli tool : kAiClis) {
        const std::string name(ai_cli_name(tool));
        Json paths = Json::array();
        for (const std::string& path : list_cli_candidates(dirs, tool)) {
            // JSON text is UTF-8, so a path with other bytes could not be shown as it is and is
            // left out.
            if (is_valid_utf8(path)) paths.push_back(path);
        }
        // Must come before the move below, which takes the paths away.
        if (!paths.empty()) clis.push_back(name);
        executables[name] = std::move(paths);
        if (const auto known = cached_readiness(held_sessions.readiness, tool)) ready[name] = known->ready;
    }
    Json chosen = Json::object();
    for (const auto& [tool, path] : read_cli_choices(choices_dir(held_sessions))) {
        // The file may name tools that parse_ai_cli does not know; those are not passed on.
        if (parse_ai_cli(tool)) chosen[tool] = path;
    }
    Json body = {{"clis", std::move(clis)}, {"executables", std::move(executables)}, {"chosen", std::move(chosen)}};
    if (!ready.empty()) body["ready"] = std::move(ready);
    return {200, std::move(body)};
}

// The texts a session's object shows as they are; its JSON text is at most
// six times as long (every byte escaped).
std::size_t shown_text_bytes(const HeldSession& session) {
    return session.session_id.size() + session.label.size() + session.cwd.size() + session.cli.size() +
           session.hid.size() + session.origin.size() + session.claude_session_id.value_or("").size();
}

using ListedSessions = std::vector<std::pair<HeldSessionRef, HeldSessionFacts>>;

JsonAnswer held_list_answer(SessionsContext& held_sessions, SessionAccess access) {
    // Reconciling comes first, so the list taken next already reflects it.
    reconcile_held_sessions(held_sessions);
    const std::vector<HeldSessionRef> listed = list_registered_sessions(held_sessions.registry);
    // The running holders are asked all at once: the list waits for the
    // slowest of them, not for the sum.
    std::vector<HolderSocket> sockets;
    // The place in `listed` of each socket asked. With sessions 0, 1 and 2 where 1 is not running,
    // this is {0, 2}, and answers[1] belongs to infos[2]; it must grow in step with `sockets`.
    std::vector<std::size_t> asked;
    for (std::size_t i = 0; i < listed.size(); ++i) {
        if (!session_is_running(*listed[i])) continue;
        sockets.push_back(listed[i]->sock);
        asked.push_back(i);
    }
    // One slot per listed session; those not asked keep an empty one, which held_session_facts
    // receives as it is.
    std::vector<std::optional<Json>> infos(listed.size());
    auto answers = query_holders_info(sockets);
    for (std::size_t k = 0; k < asked.size(); ++k) infos[asked[k]] = std::move(answers[k]);
    // Shared, because the piece maker below still needs the facts after this function has
    // returned.
    auto facts = std::make_shared<ListedSessions>();
    std::size_t texts = 0;
    std::size_t largest = 0;
    for (std::size_t i = 0; i < listed.size(); ++i) {
        facts->emplace_back(listed[i], held_session_facts(*listed[i], infos[i]));
        texts += shown_text_bytes(*listed[i]);
        largest = std::max(largest, shown_text_bytes(*listed[i]));
    }
    const bool read_only = access == SessionAccess::ReadOnly;
    // The limit is on the raw texts, not on the JSON made from them, which can be several times
    // longer.
    if (texts <= kWholeListTextBytes) {
        Json sessions = Json::array();
        for (const auto& [session, shown] : *facts) sessions.push_back(held_sessions_json(*session, shown));
        Json body = {{"sessions", std::move(sessions)}};
        if (read_only) body["readOnly"] = true;
        return {200, std::move(body)};
    }
    // Records kept in the home may carry labels and folders of a megabyte
    // each: the list is made a session at a time, each object again from the
    // facts taken now, and what that holds (the sessions, should the registry
    // let them go, one object's tree and text, the windows) is what a caller
    // without Owner access waits its turn for.
    JsonAnswer answer;
    answer.pieces = [facts, read_only] {
        // Each call of `pieces` gets its own position, so the list can be made again from the
        // start while the facts stay shared.
        auto next = std::make_shared<std::size_t>(0);
        return json_list_pieces(read_only ? R"({"readOnly":true,"sessions":[)" : R"({"sessions":[)",
                                [facts, next]() -> std::optional<std::string> {
                                    // Ends the list; the closing text follows after the last
                                    // object.
                                    if (*next == facts->size()) return std::nullopt;
                                    const auto& [session, shown] = (*facts)[(*next)++];
                                    return to_wire_json(held_sessions_json(*session, shown));
                                },
                                "]}");
    };
    // The largest text counts seven times: once for its object's tree and up to six times for its
    // escaped JSON. Texts of 200000 bytes with a largest of 100000 give 900000 plus two windows.
    answer.memory = texts + 7 * largest + 2 * kAnswerWindowBytes;
    return answer;
}

JsonAnswer output_answer(SessionsContext& held_sessions, const SessionRouteCall& call, const std::string& id) {
    // Comes before the lookup, so a read of an id that is not held reaches the log call too.
    log_agentic_read_throttled(held_sessions.read_log, call.account_id.value_or(""), static_cast<SessionAccess>(call.access),
                               "session", id);
    const HeldSessionRef session = find_held_session(held_sessions, id);
    if (!session) return no_session_answer();
    // Negative values become 0 before the cast; without that, -5 would turn into a huge unsigned
    // offset and no output would seem to lie after it.
    const auto since = static_cast<std::uint64_t>(std::max<std::int64_t>(since_param(call.query, 0), 0));
    const std::uint64_t bytes = session_output_bytes_since(*session, since);
    // Exactly 65536 bytes are still answered whole.
    if (bytes > kWholeOutputBytes) {
        // Made a window at a time from the record's own chunks; what it may
        // hold (the chunks, should the record let them go, and its windows)
        // is what a caller without Owner access waits its turn for.
        JsonAnswer answer;
        answer.pieces = output_answer_body(session, since);
        answer.memory = static_cast<std::size_t>(bytes) + kAnswerKeptBytes + 2 * kAnswerWindowBytes;
        return answer;
    }
    const OutputSince output = share_session_output_since(*session, since);
    std::string data;
    // The chunks are joined before utf8_lossy runs, since a character may be split between two
    // chunks and would be spoiled if each were converted alone.
    for (const auto& chunk : output.chunks) data += chunk->data;
    return {200, Json{{"sessionId", session->session_id},
                      {"state", session_state_name(output.status.state)},
                      {"seq", output.status.seq},
                      {"data", utf8_lossy(data)}}};
}

// Serves both "input" and "stop": dispatch passes no other action, so whatever is not "input" is
// handled as a stop. Read-only callers were turned away earlier; caller_may_drive judges the
// caller against this one session.
JsonAnswer drive_answer(SessionsContext& held_sessions, const SessionRouteCall& call, const std::string& id,
                        std::string_view action) {
    const HeldSessionRef session = find_held_session(held_sessions, id);
    if (!session) return no_session_answer();
    if (!caller_may_drive(*session, call.account_id.value_or(""), static_cast<SessionAccess>(call.access))) {
        return refuse_drive(*session);
    }
    if (action == "input") {
        // The object test guards find() on a body of another kind. Missing data, or data that is
        // not a text, is sent as an empty string and still answered with ok.
        const auto data = call.body.is_object() ? call.body.find("data") : call.body.end();
        const bool text = call.body.is_object() && data != call.body.end() && data->is_string();
        send_session_input(*session, text ? data->get_ref<const std::string&>() : std::string());
        return {200, Json{{"ok", true}, {"seq", session_output_seq(*session)}}};
    }
    const auto end = call.body.is_object() ? call.body.find("end") : call.body.end();
    // Only the boolean true ends the session; "end": "true" or "end": 1 falls through to the
    // interrupt, which leaves the session held.
    if (call.body.is_object() && end != call.body.end() && end->is_boolean() && end->get<bool>()) {
        end_held_session(*session);
        log_info("agentic lumo: session {} ended by request", truncate_utf8(session->session_id, 14));
        return {200, Json{{"ended", true}}};
    }
    send_session_interrupt(*session);
    return {200, Json{{"interrupted", true}}};
}

// `rest` starts after the device segment, so "sessions/abc/output" has n == 3 with the id at
// rest[1]. Counts must match exactly, and a known path with the wrong method gets the same 404 as
// an unknown one.
JsonAnswer dispatch(HostContext& host, SessionsContext& held_sessions, const SessionRouteCall& call, const std::vector<std::string>& rest) {
    const int access = static_cast<int>(call.access);
    const std::string user = call.account_id.value_or("");
    const std::size_t n = rest.size();
    if (call.method == "GET") {
        // The cast carries the number over from CallerAccess to SessionAccess, so both enums must
        // give the same level the same value.
        if (n == 1 && rest[0] == "sessions") return held_list_answer(held_sessions, static_cast<SessionAccess>(call.access));
        if (n == 1 && rest[0] == "discovered") return answer_discovered_list(host, held_sessions);
        if (n == 3 && rest[0] == "sessions" && rest[2] == "output") return output_answer(held_sessions, call, rest[1]);
        if (n == 3 && rest[0] == "discovered" && rest[2] == "entries") {
            return answer_transcript(host, held_sessions, rest[1], call.query, user, static_cast<SessionAccess>(call.access));
        }
        if (n == 3 && rest[0] == "discovered" && rest[2] == "activity") {
            return answer_activity(host, rest[1], call.query);
        }
        return no_endpoint();
    }
    if (call.method == "POST") {
        if (n == 1 && rest[0] == "sessions") return start_session_answer(host, held_sessions, call);
        if (n == 3 && rest[0] == "sessions" && (rest[2] == "input" || rest[2] == "stop")) {
            return drive_answer(held_sessions, call, rest[1], rest[2]);
        }
        if (n == 3 && rest[0] == "discovered" && rest[2] == "open") {
            return continue_discovered_session(host, held_sessions, rest[1], call.body, user, access);
        }
        if (n == 3 && rest[0] == "discovered" && rest[2] == "takeover") {
            return take_over_discovered_session(host, held_sessions, rest[1], call.body, user, access);
        }
    }
    return no_endpoint();
}

}  // namespace

// The length is counted in bytes, so 200 bytes hold at most 100 two-byte characters. A leading "-"
// would read as an option wherever the id is put on a command line.
bool is_plain_session_id(std::string_view id) {
    if (id.empty() || id.size() > 200 || id.front() == '-') return false;
    // next_code_point needs valid UTF-8, which the raw id need not be.
    const std::string text = utf8_lossy(id);
    for (std::size_t i = 0; i < text.size();) {
        const char32_t cp = next_code_point(text, i);
        if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || is_white_space(cp)) return false;
    }
    return true;
}

std::string_view session_access_name(SessionAccess access) {
    switch (access) {
        case SessionAccess::ReadOnly: return "ReadOnly";
        case SessionAccess::Drive: return "Drive";
        case SessionAccess::Owner: return "Owner";
    }
    // Reached only by a value outside the enum, which is then named as the lowest access.
    return "ReadOnly";
}

JsonAnswer route_session_request(HostContext& host, SessionsContext& held_sessions, const SessionRouteCall& call) {
    const std::vector<std::string> segments = path_segments(call.path);
    // Tool detection names no device, so it is answered before the device checks.
    if (call.method == "GET" && segments == std::vector<std::string>{"agent", "cli", "detect"}) {
        return detect_answer(host, held_sessions);
    }
    if (segments.size() < 3 || segments[0] != "agent" || segments[1] != "devices") return no_endpoint();
    if (segments[2] != "local") {
        const auto own = own_device_id(held_sessions);
        // The stored id was lowercased and the segment is not, so the path must give the id in
        // lower case.
        if (!own || segments[2] != *own) {
            return refusal(404, "AGENT-NO-DEVICE", "this device answers for its own sessions only");
        }
    }
    // In "agent/devices/local/sessions/abc/output" the id is segment 4. Checking it here covers
    // each route below that takes one; shorter paths carry none.
    if (segments.size() >= 5 && (segments[3] == "sessions" || segments[3] == "discovered") &&
        !is_plain_session_id(segments[4])) {
        return refusal(400, "AGENT-BAD-REQUEST", "not a session id");
    }
    // Covers starting as well as driving, since each of them is a POST; dispatch must not be
    // reached another way without this check.
    if (call.method == "POST" && call.access == CallerAccess::ReadOnly) {
        log_info("agentic lumo: a read-only caller asked to drive a session (refused)");
        return refusal(403, "AGENT-READ-ONLY",
                       "Read-only on this shared device: only its owner, a company admin or a member with terminal "
                       "rights may start, continue, type into or stop a session.");
    }
    return dispatch(host, held_sessions, call, std::vector<std::string>(segments.begin() + 3, segments.end()));
}

}  // namespace telvoro
