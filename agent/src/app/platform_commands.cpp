// Commands that belong to other systems' installs: the Windows service and the
// Lumo-out permission. This build carries neither, so both refuse.

#include <cstdio>
#include <string_view>

#include <fmt/format.h>

#include "app/commands.h"

namespace telvoro {

int windows_service_command(std::string_view command, const CommonOptions&, const ArgList&) {
    if (command == "service-install") {
        fmt::print(stderr,
                   "service-install is for Windows (Linux: the installer writes the systemd unit)\n");
    } else {
        fmt::print(stderr, "service-uninstall is for Windows\n");
    }
    return kUsageError;
}

// Pointing at another system would be wrong here: this build simply does not
// carry the Lumo-out permission.
int lumo_out_command(std::string_view command, const CommonOptions&, const ArgList&) {
    fmt::print(stderr, "{} is not part of this build\n", command);
    return kUsageError;
}

}  // namespace telvoro
