#pragma once

#include <optional>
#include <string>

namespace telvoro {

// The options most commands accept; all absent when not given.
struct CommonOptions {
    std::optional<std::string> home;         // --home
    std::optional<std::string> state_dir;    // --state-dir
    std::optional<std::string> properties;   // --properties
    std::optional<std::string> telbon_root;  // --telbon-root
    std::optional<std::string> user;         // --user
};

// The compiled-in agent version.
inline constexpr const char* kAgentVersion = "1.2.54";

}  // namespace telvoro
