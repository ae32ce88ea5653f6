/*
 * Decides whether this machine can hold tunnels, and supplies the connector for commands that must
 * not open any.
 */
#include "devicelumo/connector.h"

#include "platform/platform.h"
#include "platform/proc_files.h"

namespace telvoro::devicelumo {

namespace {

// CAP_NET_ADMIN in the effective set of this process.
bool has_net_admin() {
    constexpr unsigned kNetAdmin = 12;
    const auto status = platform::read_process_status(platform::own_process_folder());
    // An unreadable status or a missing capability field counts as not having the capability.
    return status && status->effective_capabilities && ((*status->effective_capabilities >> kNetAdmin) & 1) != 0;
}

TargetFailure not_here(std::string message) {
    return {"host_not_supported", std::move(message), std::nullopt, CloseClass::Retry};
}

}  // namespace

ConnectorFactory no_tunnel_factory() {
    return [](const LumoIdentity&, const DeviceKey&) -> std::unique_ptr<TargetConnector> {
        return std::make_unique<NoTunnelConnector>("not_here", "no tunnels from this command");
    };
}

std::optional<TargetFailure> check_tunnel_host() {
    // The platform comes first, because the checks after it look at things particular to Linux.
    if (platform::system_name() != "linux") return not_here("Device Lumo runs on Linux only.");
    std::error_code ec;
    // With an error_code, exists returns false on failure instead of throwing, so a lookup error
    // reads as a missing device.
    if (!fs::exists("/dev/net/tun", ec)) return not_here("Device Lumo tunnels need /dev/net/tun on this machine.");
    if (!has_net_admin()) {
        return not_here("Device Lumo tunnels need the CAP_NET_ADMIN capability (run the service as root).");
    }
    return std::nullopt;
}

}  // namespace telvoro::devicelumo
