#pragma once
// The identifier rules of automations, runs and secret names. Each id ends
// up in a path or an environment variable name, so the rules are strict.

#include <string_view>

namespace telvoro {

// 1 to 40 bytes of "a"-"z", "0"-"9" and "-".
bool is_valid_automation_id(std::string_view id);
// At most 40 bytes: "r-" then only digits and "-".
bool is_valid_run_id(std::string_view id);
// 1 to 64 bytes, "_" or an ASCII letter first, then "_", letters or digits;
// not a name the runs' environment needs for itself.
bool is_valid_secret_name(std::string_view name);

}  // namespace telvoro
