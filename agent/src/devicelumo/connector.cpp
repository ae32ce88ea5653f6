#include "devicelumo/connector.h"

#include "platform/platform.h"

namespace telvoro::devicelumo {

ConnectorFactory no_tunnel_factory() {
    return [](const LumoIdentity&, const DeviceKey&) -> std::unique_ptr<TargetConnector> {
        return std::make_unique<NoTunnelConnector>("not_here", "no tunnels from this command");
    };
}

std::optional<TargetFailure> check_tunnel_host() {
    if (platform::system_name() != "linux") {
        return TargetFailure{"host_not_supported", "Device Lumo runs on Linux only.", std::nullopt, CloseClass::Retry};
    }
    return std::nullopt;
}

ConnectorFactory new_target_connector(const TunnelSettings& settings) {
    return [settings](const LumoIdentity&, const DeviceKey&) -> std::unique_ptr<TargetConnector> {
        if (auto refused = check_tunnel_host()) {
            return std::make_unique<NoTunnelConnector>(refused->code, refused->message);
        }
        return std::make_unique<NoTunnelConnector>("not_here", "this build makes no tunnels yet");
    };
}

}  // namespace telvoro::devicelumo
