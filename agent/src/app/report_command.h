#pragma once
// `report`: sends one signed agent report to the service.

#include <string>
#include <vector>

#include "base/error.h"
#include "core/identity.h"
#include "core/layout.h"
#include "core/options.h"

namespace telvoro {

int report_command(const CommonOptions& options, const std::vector<std::string>& args);

struct LoadedInstall {
    InstallLayout layout;
    DeviceContext context;
};

// The layout of the options, then the configuration and identity it names.
Result<LoadedInstall> load_options_layout_and_config(const CommonOptions& options);

}  // namespace telvoro
