#pragma once
// This process's own command line, as the system keeps it.

#include <optional>
#include <string>
#include <vector>

namespace telvoro::platform {

// The words of the command line, the program name first; none when it cannot
// be read.
std::optional<std::vector<std::string>> own_command_line();

}  // namespace telvoro::platform
