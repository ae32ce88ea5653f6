/*
 * Checks the member's type before reading it, because nlohmann's get throws on a member that is no
 * string.
 */
#include "base/json_text.h"

#include <nlohmann/json.hpp>

namespace telvoro {

std::string text_member(const nlohmann::json& object, std::string_view key) {
    if (!object.is_object()) return {};
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace telvoro
