#pragma once
// Bringing a session found in the AI tools' own files into the agent: "open"
// continues it in a new held session, "takeover" first ends the terminal
// process that runs it. Both end in start_agent_session.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "host/routes/route_neighbours.h"
#include "sessions/discovered/discovery.h"

namespace telvoro {

class HostContext;
struct SessionsContext;

// The tool's arguments that resume the session.
std::vector<std::string> build_continue_args(const DiscoveredSession& session, bool full_access);

// A discovered session by the id the apps use ("gemini:...", "codex:...", else claude).
std::optional<DiscoveredSession> lookup_discovered_session(const std::filesystem::path& home, std::string_view id,
                                                          const ShownFiles& shown);

// How long a takeover waits for the terminal process after each signal.
struct TakeoverTimings {
    std::chrono::milliseconds after_term{5000};
    std::chrono::milliseconds after_kill{2000};
    std::chrono::milliseconds poll{100};
};

JsonAnswer take_over_discovered_session(HostContext& host, SessionsContext& held_sessions, std::string_view id, const Json& body,
                                        const std::string& user_id, int access, const TakeoverTimings& timings);

}  // namespace telvoro
