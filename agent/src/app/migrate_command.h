#pragma once
// `migrate`: the move from the earlier agent (roll-out check; SSH key clean-up).

#include <string>
#include <vector>

#include "core/options.h"

namespace telvoro {

int migrate_command(const CommonOptions& options, const std::vector<std::string>& args);

}  // namespace telvoro
