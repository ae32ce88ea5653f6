#pragma once
// How far an automation run can be confined, and which model it uses: read
// from the definition and the tool on this device.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "sessions/tools/cli_tools.h"

namespace telvoro {

struct RunModels {
    std::optional<std::string> training;
    std::optional<std::string> execution;
};

// "trainingModel" / "executionModel" when present (blank: none), else "model".
RunModels pick_run_model(const nlohmann::json& automation);

enum class RunAccessLevel { None, Full, Project };

// "access" missing or null: none; "full": full; anything else: project.
RunAccessLevel run_access_level(const nlohmann::json& automation);

enum class AccessMode { Full, Seatbelt, ClaudeSandbox, EditsOnly, CodexSandbox, GeminiAutoEdit };

// The text written into a run's "accessMode".
std::string_view access_mode_text(AccessMode mode);

struct CliConfinement {
    std::optional<std::string> note;
    std::string access;
    AccessMode mode = AccessMode::Full;
};

CliConfinement check_cli_confinement(AiCli tool, std::string_view access, std::optional<std::string_view> version,
                                     bool sandbox_exec_present);

// Sets "access", "accessMode" and "accessNote" (null without a note).
void resolve_run_access(const CliConfinement& confinement, nlohmann::json& run_record);

}  // namespace telvoro
