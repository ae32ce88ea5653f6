#pragma once
// Reading a text member of a stored record, where anything else counts as empty.

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace telvoro {

// The member's text; empty when the value is no object or the member is missing or not text.
std::string text_member(const nlohmann::json& object, std::string_view key);

}  // namespace telvoro
