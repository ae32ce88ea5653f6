#pragma once
// Looking up the properties file's keys that the other subsystems read by name.

#include <optional>
#include <string>
#include <string_view>

#include "core/config.h"

namespace telvoro {

// The value of `key`, the first of its name; none when the file has no such key.
std::optional<std::string> find_property(const PropertyList& properties, std::string_view key);

// Whether a switch's value turns it off: "false", "0", "no" or "off", in any
// case and with blanks around it.
bool is_off_value(std::string_view value);

}  // namespace telvoro
