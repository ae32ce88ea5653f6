#pragma once
// The one prompt a tool run hands the AI: the task, where it may work, how to
// report its result and, for training runs, what to leave for later runs.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace telvoro {

// The run's folders, absolute.
struct PromptFolders {
    std::string work;
    std::string output;
    std::string run;
    std::string framework;
};

// "{{name}}" replaced by the input ("input") or a text variable; others kept.
std::string expand_placeholders(std::string_view text, const nlohmann::json& variables, std::string_view input);

// The prompt with its placeholders expanded, plus the sub-agents of a "multi" automation.
std::string build_task_text(const nlohmann::json& automation, std::string_view input);

// For an "executor": the device's other automations its prompt names.
std::string automations_section(const nlohmann::json& automation, const std::filesystem::path& automations_dir);

// How to report the result through the result helper.
std::string result_section(std::string_view run_folder, bool training);

std::string build_execute_prompt(const nlohmann::json& automation, std::string_view input,
                                 const PromptFolders& folders, const std::filesystem::path& automations_dir);

std::string build_training_prompt(const nlohmann::json& automation, const PromptFolders& folders,
                                  const std::vector<std::string>& feedback,
                                  const std::filesystem::path& automations_dir);

// What a confined run may do; empty for "full" and unknown modes.
std::string access_section(std::string_view access_mode);

}  // namespace telvoro
