/*
 * Reads the chosen executables from one JSON file and turns each failure into an empty map, so
 * callers cannot tell a bad file from no choices.
 */
#include "sessions/tools/cli_choices.h"

#include "base/files.h"
#include "base/json.h"

namespace telvoro {

namespace {

// Three tools' paths fit many times over; a larger file is not ours.
constexpr std::size_t kMaxChoicesFile = 64 * 1024;

std::optional<std::string> read_choices_file(const std::filesystem::path& path) {
    auto bytes = read_file(path, {.max_bytes = kMaxChoicesFile});
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
}

}  // namespace

std::filesystem::path cli_choice_path(const std::filesystem::path& folder) { return folder / "cli-choice.json"; }

CliChoices read_cli_choices(const std::filesystem::path& folder) {
    const auto text = read_choices_file(cli_choice_path(folder));
    if (!text) return {};
    const auto parsed = parse_json(*text);
    if (!parsed || !parsed->is_object()) return {};
    CliChoices choices;
    for (const auto& [tool, executable] : parsed->items()) {
        // One wrong value drops the choices already collected too: {"claude":"/a","codex":1} gives
        // an empty map.
        if (!executable.is_string()) return {};
        choices.emplace(tool, executable.get<std::string>());
    }
    return choices;
}

}  // namespace telvoro
