/*
 * Declares the answers for sessions found on the device and the helpers that shape how a CLI is
 * started. Each answer_ function and both session-opening calls return a finished JsonAnswer, so a
 * failure travels as an HTTP status with a JSON body. The start helpers return plain values
 * instead: argument lists, a label or an optional summary.
 */
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include "automation/cli_tools.h"
#include "base/json.h"
#include "host/route_neighbours.h"
namespace telvoro {
struct AutomationContext;
JsonAnswer answer_discovered_list(AutomationContext& context);                        // GET discovered
JsonAnswer answer_transcript(AutomationContext& context, std::string_view id, const QueryMap& query); // GET entries
JsonAnswer answer_activity(AutomationContext& context, std::string_view id, const QueryMap& query);   // GET activity
JsonAnswer continue_discovered_session(AutomationContext& context, std::string_view id, const Json& body,
                                       const std::string& user_id, int access);       // POST open
JsonAnswer take_over_discovered_session(AutomationContext& context, std::string_view id, const Json& body,
                                        const std::string& user_id, int access);      // POST takeover
// Yields either the executable to start or a ready answer, which a caller can send back as it is.
std::expected<std::string, JsonAnswer> resolve_start_executable(AutomationContext& context, AiCli tool,
                                                                const Json& body);
// An empty list means that no permission option is added to the command line.
std::vector<std::string> claude_permission_args(std::string_view mode, bool full_access);
std::vector<std::string> tool_approval_args(AiCli tool);
std::string folder_label(const std::filesystem::path& folder);
std::optional<std::string> read_claude_session_summary(const std::filesystem::path& home, std::string_view id);
}  // namespace telvoro
