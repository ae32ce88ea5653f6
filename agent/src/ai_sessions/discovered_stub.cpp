// Stand-in for the discovered-session routes until they are merged: the
// shared start helpers in their simplest form, every other call "no such
// endpoint".

#include <algorithm>
#include <expected>

#include <fmt/format.h>

#include "ai_sessions/discovered_routes.h"
#include "automation/context.h"
#include "base/text.h"
#include "host/answers.h"

namespace telvoro {

namespace {

// The five route handlers below share this answer. They leave their parameters unnamed, so neither
// the id nor the body can change the result.
JsonAnswer no_endpoint() { return {404, Json{{"error", "no such endpoint"}}}; }

}  // namespace

JsonAnswer answer_discovered_list(AutomationContext&) { return no_endpoint(); }
JsonAnswer answer_transcript(AutomationContext&, std::string_view, const QueryMap&) { return no_endpoint(); }
JsonAnswer answer_activity(AutomationContext&, std::string_view, const QueryMap&) { return no_endpoint(); }
JsonAnswer continue_discovered_session(AutomationContext&, std::string_view, const Json&, const std::string&, int) {
    return no_endpoint();
}
JsonAnswer take_over_discovered_session(AutomationContext&, std::string_view, const Json&, const std::string&, int) {
    return no_endpoint();
}

// The body is ignored here, so a request cannot choose the executable; only the search folders of
// the context decide. A tool that is not found becomes a 409 naming it.
std::expected<std::string, JsonAnswer> resolve_start_executable(AutomationContext& context, AiCli tool, const Json&) {
    auto picked = pick_cli_executable(snapshot_cli_search_dirs(context), tool, std::nullopt);
    if (picked) return *picked;
    return std::unexpected(JsonAnswer{
        409, agent_error_json("AGENT-NO-CLI", fmt::format("{} is not installed for the Telvoro service user on this device",
                                                          ai_cli_name(tool)))});
}

// "plan" gives --permission-mode plan. A mode outside the list, such as an empty one or "default",
// gives no arguments, so free text from a caller never reaches the command line.
std::vector<std::string> claude_permission_args(std::string_view mode, bool full_access) {
    static constexpr std::string_view kModes[] = {"acceptEdits", "auto", "bypassPermissions", "manual", "dontAsk", "plan"};
    if (std::find(std::begin(kModes), std::end(kModes), mode) == std::end(kModes)) return {};
    // Must come before the general return, which would pass bypassPermissions on without full
    // access.
    if (mode == "bypassPermissions" && !full_access) return {"--permission-mode", "default"};
    return {"--permission-mode", std::string(mode)};
}

// Tools other than Codex and Gemini get no extra arguments.
std::vector<std::string> tool_approval_args(AiCli tool) {
    if (tool == AiCli::Codex) return {"-a", "on-request", "-s", "workspace-write"};
    if (tool == AiCli::Gemini) return {"--approval-mode", "default"};
    return {};
}

// "/srv/work" gives "work". The root "/" and a path with a trailing slash have an empty filename,
// so the whole path becomes the label.
std::string folder_label(const std::filesystem::path& folder) {
    const std::string name = utf8_lossy(folder.filename().string());
    return name.empty() ? utf8_lossy(folder.string()) : name;
}

// Callers have to cope with a missing summary, which is the result for every id.
std::optional<std::string> read_claude_session_summary(const std::filesystem::path&, std::string_view) {
    return std::nullopt;
}

}  // namespace telvoro
