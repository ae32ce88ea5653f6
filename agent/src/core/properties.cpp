/*
 * Finds a property by exact, case-sensitive name in list order, and reads switch values so that an
 * unknown word does not count as off.
 */
#include "core/properties.h"

#include "base/text.h"

namespace telvoro {

std::optional<std::string> find_property(const PropertyList& properties, std::string_view key) {
    for (const auto& [name, value] : properties) {
        if (name == key) return value;
    }
    return std::nullopt;
}

bool is_off_value(std::string_view value) {
    const std::string word = to_lower_ascii(trim(value));
    return word == "false" || word == "0" || word == "no" || word == "off";
}

}  // namespace telvoro
