// agent/src/sessions/discovered/discovered_routes.h
#pragma once
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include "base/json.h"
#include "host/files/shown_files.h"
#include "host/routes/route_neighbours.h"
#include "sessions/registry.h"
#include "sessions/tools/cli_tools.h"
namespace telvoro {
class HostContext;
struct ReadLog;
struct SessionsContext;
// Access levels of the session routes: 0 watch only, 1 drive, 2 full.
// GET /agent/devices/<dev>/discovered: an answer whose `more` reads the
// session files this many at a step.
inline constexpr std::size_t kDiscoveryStepFiles = 32;
JsonAnswer answer_discovered_list(HostContext& host, SessionsContext& held_sessions);
// GET .../discovered/<id>/entries   (query "since")
JsonAnswer answer_transcript(HostContext& host, SessionsContext& held_sessions, std::string_view id, const QueryMap& query);
// GET .../discovered/<id>/activity  (query "own")
JsonAnswer answer_activity(HostContext& host, std::string_view id, const QueryMap& query);
// POST .../discovered/<id>/open
JsonAnswer continue_discovered_session(HostContext& host, SessionsContext& held_sessions, std::string_view id, const Json& body,
                                       const std::string& user_id, int access);
// POST .../discovered/<id>/takeover
JsonAnswer take_over_discovered_session(HostContext& host, SessionsContext& held_sessions, std::string_view id, const Json& body,
                                        const std::string& user_id, int access);
// Shared with the start route.
std::expected<std::string, JsonAnswer> resolve_start_executable(HostContext& host, SessionsContext& held_sessions, AiCli tool,
                                                                const Json& body);
std::vector<std::string> claude_permission_args(std::string_view mode, bool full_access);
std::vector<std::string> tool_approval_args(AiCli tool);
std::string folder_label(const std::filesystem::path& folder);
// The claude session's title for the held-session lists and the console; none when unknown.
std::optional<std::string> read_claude_session_summary(const std::filesystem::path& home, std::string_view id,
                                                      const ShownFiles& shown);
// The entries route with its read log line ("transcript", once an hour per caller and id).
JsonAnswer answer_transcript(HostContext& host, SessionsContext& held_sessions, std::string_view id, const QueryMap& query,
                             const std::string& user_id, SessionAccess access);
// One INFO line "agentic lumo: <account> (<role>) read <what> <item>" per
// account and item at most once an hour.
void log_agentic_read_throttled(ReadLog& read_log, std::string_view account, SessionAccess access,
                                std::string_view what, std::string_view item_id);
}  // namespace telvoro
