/*
 * Reads the model choice and access level out of an automation's JSON, and turns a tool, its
 * version and the requested access into a confinement mode for the run record.
 * check_cli_confinement picks the mode, with a note where commands are unavailable, and
 * resolve_run_access writes that result, taking the mode's text from access_mode_text. No state is
 * kept between calls. A definition that is not a JSON object yields no models and no access level
 * instead of an error.
 */
#include "automation/runs/run_access.h"

#include <array>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/text.h"

namespace telvoro {

namespace {

// The first version that can confine commands on a device without the sandbox.
constexpr std::array<std::uint64_t, 3> kConfiningClaude = {2, 1, 83};

// A missing key, a non-string value and a blank string all give nullopt, so the caller cannot tell
// them apart. The result is a copy and does not depend on the JSON staying alive.
std::optional<std::string> trimmed_model(const Json& automation, std::string_view key) {
    const auto it = automation.find(key);
    if (it == automation.end() || !it->is_string()) return std::nullopt;
    const std::string_view text = trim(it->get_ref<const std::string&>());
    if (text.empty()) return std::nullopt;
    return std::string(text);
}

// Each of the first three parts' leading digits; none when a part has none.
std::optional<std::array<std::uint64_t, 3>> version_parts(std::string_view version) {
    const auto parts = split(trim(version), '.');
    std::array<std::uint64_t, 3> out{};
    // Missing parts stay zero and a fourth part is ignored: "2.1" gives {2, 1, 0} and
    // "2.1.83-beta" gives {2, 1, 83}, while "v2.1" gives none because its first part starts with a
    // letter.
    for (std::size_t i = 0; i < 3 && i < parts.size(); ++i) {
        std::size_t digits = 0;
        while (digits < parts[i].size() && parts[i][digits] >= '0' && parts[i][digits] <= '9') ++digits;
        if (digits == 0) return std::nullopt;
        out[i] = parse_u64_saturating(parts[i].substr(0, digits)).value_or(0);
    }
    return out;
}

std::string edits_only_reason(std::optional<std::string_view> version) {
    const std::string shown = version ? std::string(*version) : "(unknown version)";
    const auto parts = version ? version_parts(*version) : std::nullopt;
    // Arrays compare part by part from the left, so 2.2.0 passes and 2.1.9 does not (9 < 83). A
    // missing or unreadable version takes the second message.
    if (parts && *parts >= kConfiningClaude) {
        return fmt::format("Claude Code {} cannot confine commands on this device", shown);
    }
    return fmt::format("Claude Code {} on this device cannot confine commands to the project folders (needs 2.1.83 or newer)",
                       shown);
}

}  // namespace

RunModels pick_run_model(const Json& automation) {
    if (!automation.is_object()) return {};
    const auto base = trimmed_model(automation, "model");
    auto pick = [&](std::string_view key) {
        // Presence of the key decides, not a usable value: with "model" set to "a" and
        // "trainingModel" set to null, training has no model while execution uses "a".
        return automation.contains(key) ? trimmed_model(automation, key) : base;
    };
    return RunModels{pick("trainingModel"), pick("executionModel")};
}

RunAccessLevel run_access_level(const Json& automation) {
    if (!automation.is_object()) return RunAccessLevel::None;
    const auto it = automation.find("access");
    if (it == automation.end() || it->is_null()) return RunAccessLevel::None;
    // The match is case-sensitive after trimming: " full " is Full, but "Full", true or a number
    // ends up as Project.
    if (it->is_string() && trim(it->get_ref<const std::string&>()) == "full") return RunAccessLevel::Full;
    return RunAccessLevel::Project;
}

std::string_view access_mode_text(AccessMode mode) {
    switch (mode) {
        case AccessMode::Full: return "full";
        case AccessMode::Seatbelt: return "seatbelt";
        case AccessMode::ClaudeSandbox: return "claude-sandbox";
        case AccessMode::EditsOnly: return "edits-only";
        case AccessMode::CodexSandbox: return "codex-sandbox";
        case AccessMode::GeminiAutoEdit: return "gemini-auto-edit";
    }
    return "full";
}

// Exactly "full" skips confinement for each tool; other text is kept unchanged in the result's
// access. Version and sandbox_exec_present matter only for Claude.
CliConfinement check_cli_confinement(AiCli tool, std::string_view access, std::optional<std::string_view> version,
                                     bool sandbox_exec_present) {
    CliConfinement out{.note = std::nullopt, .access = std::string(access), .mode = AccessMode::Full};
    if (access == "full") return out;
    switch (tool) {
        case AiCli::Codex: out.mode = AccessMode::CodexSandbox; return out;
        case AiCli::Gemini:
            out.mode = AccessMode::GeminiAutoEdit;
            out.note =
                "Gemini runs with auto_edit: the AI edits files in the project folders, commands are not available. "
                "Use Claude for commands, or give the automation full access (owner).";
            return out;
        case AiCli::Claude: break;
    }
    // With sandbox-exec the version is not looked at and no note is set. Without it the mode is
    // EditsOnly whatever the version, which only changes the wording of the note.
    if (sandbox_exec_present) {
        out.mode = AccessMode::Seatbelt;
        return out;
    }
    out.mode = AccessMode::EditsOnly;
    out.note = fmt::format(
        "{} - commands are not available in this run, the AI only edits files in the project folders. "
        "Update Claude Code, or give the automation full access (owner).",
        edits_only_reason(version));
    return out;
}

void resolve_run_access(const CliConfinement& confinement, Json& run_record) {
    run_record["access"] = confinement.access;
    run_record["accessMode"] = std::string(access_mode_text(confinement.mode));
    // Null is written explicitly so that a note already in the record does not survive.
    run_record["accessNote"] = confinement.note ? Json(*confinement.note) : Json(nullptr);
}

}  // namespace telvoro
