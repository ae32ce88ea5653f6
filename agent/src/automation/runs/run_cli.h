#pragma once
// Which AI tool and program run an automation.

#include <expected>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "automation/api/api_error.h"
#include "host/cli_search_path.h"
#include "sessions/tools/cli_tools.h"

namespace telvoro {

struct RunCli {
    AiCli tool;
    std::string path;
};

// The automation's tool (claude unless its "cli" names another) and program;
// 409 AUTOMATION-NOT-READY when it is not on this device.
std::expected<RunCli, ApiError> resolve_run_cli(const ToolSearchDirs& dirs, const nlohmann::json& automation);

}  // namespace telvoro
