/*
 * Works out which AI tool and which program file an automation runs with, from its "cli" and
 * "executable" entries. The path lookup is left to pick_cli_executable, and its failure becomes a
 * 409 whose message separates a tool that is not installed from a chosen executable that is gone.
 */
#include "automation/runs/run_cli.h"

#include <optional>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json.h"

namespace telvoro {

std::expected<RunCli, ApiError> resolve_run_cli(const ToolSearchDirs& dirs, const Json& automation) {
    AiCli tool = AiCli::Claude;
    std::optional<std::string_view> wanted;
    if (automation.is_object()) {
        if (auto it = automation.find("cli"); it != automation.end() && it->is_string()) {
            tool = parse_ai_cli(it->get_ref<const std::string&>()).value_or(AiCli::Claude);
        }
        if (auto it = automation.find("executable"); it != automation.end() && it->is_string() &&
                                                      !it->get_ref<const std::string&>().empty()) {
            // This view points into the automation's own string, so the JSON must stay unchanged
            // until the lookup below returns.
            wanted = it->get_ref<const std::string&>();
        }
    }
    auto path = pick_cli_executable(dirs, tool, wanted);
    if (path) return RunCli{tool, std::move(*path)};
    const std::string message =
        path.error() == CliPickError::NotInstalled
            ? fmt::format("{} is not installed for the Telvoro service user", ai_cli_name(tool))
            : fmt::format("the chosen {} executable is no longer on this device", ai_cli_name(tool));
    return std::unexpected(ApiError{409, "AUTOMATION-NOT-READY", message});
}

}  // namespace telvoro
