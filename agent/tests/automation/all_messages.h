#pragma once
// Every message of an automation, for tests that look at them all at once.

#include <filesystem>
#include <string_view>
#include <utility>
#include <vector>

#include "automation/model/secrets.h"
#include "base/json.h"

namespace telvoro::testing {

// (file, message) of each message that reads, in name order.
inline std::vector<std::pair<std::filesystem::path, Json>> all_automation_messages(
    const std::filesystem::path& automations_dir, std::string_view automation_id) {
    std::vector<std::pair<std::filesystem::path, Json>> messages;
    walk_automation_messages(automations_dir, automation_id,
                             [&messages](const std::filesystem::path& file, const Json& message) {
                                 messages.emplace_back(file, message);
                                 return true;
                             });
    return messages;
}

}  // namespace telvoro::testing
