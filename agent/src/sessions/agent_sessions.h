#pragma once
// The held sessions of a process: adopting holders after a restart, finding a session, starting an AI tool as an agent session for
// the apps, and the answers the session routes give about them.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "host/routes/route_neighbours.h"
#include "sessions/hooks.h"
#include "sessions/registry.h"
#include "sessions/tools/cli_tools.h"

namespace telvoro {

class HostContext;
struct SessionsContext;

// The running sessions a device keeps at most for the apps.
inline constexpr std::size_t kMaxAgentSessions = 8;

// What a pass does when another is under way: answer at once with what that
// one has published so far, or wait for it to end and pass after it.
enum class PassTurn : std::uint8_t { Skip, Wait };

// Adopts the holders of the sessions folder not yet examined: running ones
// are mirrored, finished ones listed as they are. Returns how many running
// holders were newly mirrored. The holders are asked all at once and waited
// on for the registry's pass limit at most, together; one that did not take
// the mirror is asked again only once its retry is due. Records are the home's
// user's word: at most kMaxAdoptedSessions running ones are adopted, each
// keeping kMaxAdoptedRecentBytes of output.
std::size_t reconcile_held_sessions(SessionRegistry& registry, const SessionsFolder& dir,
                                    const std::shared_ptr<HooksContext>& hooks, PassTurn turn = PassTurn::Skip);
std::size_t reconcile_held_sessions(SessionsContext& held, PassTurn turn = PassTurn::Skip);

// A listed session by session id or hid; on a miss after one reconciliation.
HeldSessionRef find_held_session(SessionsContext& held, std::string_view id);

// Ends every running session the apps started (origin "agent" or
// "takeover"); returns how many.
std::size_t end_agent_held_sessions(SessionsContext& held);

// Starts `program` as a held agent session and answers for the local host:
// 429 AGENT-TOO-MANY at the limit, 500 AGENT-START-FAILED, or 200 with the
// session's JSON. `how`: "started", "continued" or "took over". The tool runs
// in the host's home folder with its tool folders on the path.
JsonAnswer start_agent_session(const HostContext& host, SessionsContext& held, const std::string& session_id, AiCli cli,
                                  const std::string& program, std::vector<std::string> args, const std::string& cwd,
                                  const std::string& label, const std::string& started_by, std::string_view how,
                                  bool bypass);

// The session's JSON object for the apps (a running one asks its holder).
Json held_sessions_json(const HeldSession& session);
// The same with the holder's "info" answer already at hand (none: it gave none).
Json held_sessions_json(const HeldSession& session, const std::optional<Json>& holder_info);
// What the session's JSON object shows that changes while it runs, taken at
// once, so the object can be made again with the same bytes.
struct HeldSessionFacts {
    StatusSnapshot status;
    std::uint64_t last_activity = 0;
    bool lost = false;
    std::optional<Json> clients;  // a running session's, from its holder's answer
};
HeldSessionFacts held_session_facts(const HeldSession& session, const std::optional<Json>& holder_info);
Json held_sessions_json(const HeldSession& session, const HeldSessionFacts& facts);
// 403 AGENT-READ-ONLY for a caller who may not drive the session.
JsonAnswer refuse_drive(const HeldSession& session);
// 200 {"error": "AGENT-NO-SESSION"}.
JsonAnswer no_session_answer();
// The query parameter "since" as a signed 64-bit number, else `fallback`.
std::int64_t since_param(const std::map<std::string, std::string>& query, std::int64_t fallback);

}  // namespace telvoro
