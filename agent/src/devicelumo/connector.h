#pragma once
// The tunnel side of Device Lumo as the service loop and the runner see it.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "devicelumo/config.h"
#include "devicelumo/device_key.h"
#include "devicelumo/state_files.h"

namespace telvoro::devicelumo {

// How a bridge close is to be handled.
enum class CloseClass { Retry, Unavailable, Recheck, TargetGone, Paused };

// Why a tunnel ended or did not start.
struct TargetFailure {
    std::string code;
    std::string message;
    std::optional<std::uint32_t> retry_after;
    CloseClass close_class = CloseClass::Retry;
};

// What the connector tells of a connected target.
struct TunnelInfo {
    std::optional<std::uint64_t> last_rx_age{};
    std::string local_varnet{};
    std::string target_address{};
    std::string interface{};
    std::vector<std::string> routes{};
    std::uint64_t tx_bytes = 0;
    std::uint64_t rx_bytes = 0;
    bool direct = false;
    bool reach_probe = false;
};

// One inbound event of a helper, with the target it came through.
struct InboundReport {
    std::string target;
    Json event;
    std::string interface;
};

class TargetConnector {
public:
    virtual ~TargetConnector() = default;
    virtual std::uint32_t max_targets(bool multi) = 0;
    virtual std::expected<TunnelInfo, TargetFailure> connect_target(const LumoTarget& target,
                                                                    const LumoConfig& config) = 0;
    virtual bool check_tunnel(const std::string& target_id) = 0;
    virtual std::optional<TargetFailure> ended_status(const std::string& target_id) = 0;
    virtual std::optional<TunnelInfo> tunnel_info(const std::string& target_id) = 0;
    virtual void drop_target(const std::string& target_id) = 0;
    virtual std::vector<InboundReport> take_inbound_reports() = 0;
    virtual void refresh_routes() = 0;
};

// Makes a connector once the identity and its key are known.
using ConnectorFactory =
    std::function<std::unique_ptr<TargetConnector>(const LumoIdentity& identity, const DeviceKey& key)>;

// A connector that holds no tunnels: every connect fails with the given code and message.
class NoTunnelConnector final : public TargetConnector {
public:
    NoTunnelConnector(std::string code, std::string message) : code_(std::move(code)), message_(std::move(message)) {}
    std::uint32_t max_targets(bool) override { return 1; }
    std::expected<TunnelInfo, TargetFailure> connect_target(const LumoTarget&, const LumoConfig&) override {
        return std::unexpected(TargetFailure{code_, message_, std::nullopt, CloseClass::Retry});
    }
    bool check_tunnel(const std::string&) override { return false; }
    std::optional<TargetFailure> ended_status(const std::string&) override { return std::nullopt; }
    std::optional<TunnelInfo> tunnel_info(const std::string&) override { return std::nullopt; }
    void drop_target(const std::string&) override {}
    std::vector<InboundReport> take_inbound_reports() override { return {}; }
    void refresh_routes() override {}

private:
    std::string code_;
    std::string message_;
};

// The factory of the `enrol` command: no tunnels from there.
ConnectorFactory no_tunnel_factory();

// Nothing when tunnels can run here (Linux, "/dev/net/tun", the capability to
// manage network interfaces); else why not.
std::optional<TargetFailure> check_tunnel_host();

// Checks the staged helper file against what is kept beside it; the error's
// message is the refusal text.
using HelperFileCheck = std::function<Status(const fs::path&)>;

// What `run` hands the service loop: the bridge, the folder and the internet
// choice the tunnels are made with.
struct TunnelSettings {
    std::string bridge_url;
    fs::path state_dir;
    bool internet = false;
    HelperFileCheck verify_helper;
    // Whether tunnels can run here; check_tunnel_host outside tests.
    std::function<std::optional<TargetFailure>()> host_check;
    // Where the system lists its network interfaces.
    fs::path net_dir = "/sys/class/net";
    // How long a connect waits for the helper's assignment or a refusal.
    std::chrono::milliseconds connect_limit{90'000};
};
ConnectorFactory new_target_connector(TunnelSettings settings);

}  // namespace telvoro::devicelumo
