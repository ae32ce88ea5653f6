#pragma once
// An automation's definition: the one check every definition passes before it
// is stored, and the small readers other parts use on a stored definition.

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "automation/api/api_error.h"

namespace telvoro {

struct ToolSearchDirs;

// What the check needs to know of the device's tools.
struct ToolChoices {
    std::string default_cli;  // for a definition that names no tool
    // The executables of one tool found on this device: the only ones a definition may name.
    std::function<std::vector<std::string>(std::string_view cli)> executables;
};

// The definition as it will be stored, or the refusal (every refusal is 400).
std::expected<nlohmann::json, ApiError> parse_automation_definition(const nlohmann::json& body,
                                                                    const ToolChoices& tools);

// Settings an update or a synced definition leaves out are kept from the
// previous definition: "runStyle" and "access".
nlohmann::json carry_over_settings(nlohmann::json definition, const nlohmann::json* previous);

// "access" is "full", or, without "access", the permission mode skips every prompt.
bool wants_full_access(const nlohmann::json& record);

enum class RunKind { Execute, Train, Invalid };
// "" and "execute": Execute; "train": Train.
RunKind parse_run_kind(std::string_view text);

// A present value: its trimmed text when it is a non-blank text, else none;
// a missing value: the fallback.
std::optional<std::string> trimmed_text_or(const nlohmann::json* value, std::optional<std::string> fallback);

// The default tool: the first of claude, gemini, codex that `ready` says is
// ready, else the first with an executable in the search folders, else "claude".
std::string default_cli(const std::function<bool(std::string_view cli)>& ready, const ToolSearchDirs& dirs);

}  // namespace telvoro
