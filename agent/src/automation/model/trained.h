#pragma once
// What an answer tells about an automation beyond its definition: whether it
// is trained and which of its trained steps need the AI, and a quick keyword
// reading of its prompt. Both are computed from the current files each time.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace telvoro {

// {"trained", "needsAi", "aiSteps"} from the automation's output folder.
nlohmann::json execution_info(const nlohmann::json& definition, const std::filesystem::path& output_dir);

// {"needsAi", "matches", "needsFullAccess", "accessMatches"} from the prompt texts.
nlohmann::json prompt_hint(const nlohmann::json& definition);

// Appends unless the list holds 10 entries or one equal to it when both are lower-cased.
void add_match(std::vector<std::string>& list, std::string_view text);

}  // namespace telvoro
