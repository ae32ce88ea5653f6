// The connector that makes real tunnels: one Varnet helper per target, whose
// worker URL is a local relay of its own.

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "core/log.h"
#include "devicelumo/connector.h"
#include "devicelumo/multi_target.h"
#include "devicelumo/relay.h"
#include "vip/varnet_client.h"

namespace telvoro::devicelumo {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The pause between two looks in wait_for_assignment, so an assignment is noticed about 200 ms
// late at worst, and the deadline can be overrun by about as much.
constexpr auto kConnectPoll = 200ms;
// Bounds both the target count in multi mode and the interface names tried, telvip0 to telvip7.
constexpr std::uint32_t kMaxTunnels = 8;
// The limit for one whole command line, not for each send.
constexpr auto kRouteCommandLimit = 2s;

// What one connected target owns. The helper and the relay live and end together through
// release_tunnel.
struct Tunnel {
    TunnelInfo info;
    // Shared because the route writers built in sync_routes hold their own reference to the
    // helper.
    std::shared_ptr<vip::VarnetHelper> helper;
    RelayHandle relay;
    // Set in multi mode only; an empty value also keeps the tunnel out of route syncing.
    std::optional<std::string> interface;
    std::string assigned_address;
    std::set<std::string> routes;
    std::uint32_t position = 0;
    bool full_routing = false;
};

// For failures found on this machine, not told by the far side: they are classed as Retry and
// carry no waiting time.
TargetFailure connector_failure(std::string code, std::string message) {
    return {std::move(code), std::move(message), std::nullopt, CloseClass::Retry};
}

TargetFailure failure_from_close(const BridgeClose& close) {
    // The most specific text becomes the code: detail, then reason, then the number, so a bare
    // close 4001 becomes "close_4001".
    std::string code = !close.detail.empty()   ? close.detail
                       : !close.reason.empty() ? close.reason
                                               : fmt::format("close_{}", close.code);
    std::optional<std::uint32_t> retry_after;
    // Clamped before narrowing, since a plain cast of a larger value would wrap round to a short
    // wait.
    if (close.retry_after) retry_after = static_cast<std::uint32_t>(std::min<std::uint64_t>(*close.retry_after, UINT32_MAX));
    return {std::move(code), format_bridge_close(close), retry_after, classify_close_reason(close)};
}

// No scope means the whole network. Ports are sorted on a copy, so {443, 22} and {22, 443} both
// give "ports:22,443".
std::optional<std::string> scope_of(const TargetReach& reach) {
    switch (reach.kind) {
        case ReachKind::network:
            return std::nullopt;
        case ReachKind::device:
            return "host";
        case ReachKind::ports: {
            std::vector<std::uint16_t> ports = reach.ports;
            std::ranges::sort(ports);
            return fmt::format("ports:{}", fmt::join(ports, ","));
        }
    }
    return std::nullopt;
}

bool has_feature(const std::vector<std::string>& features, std::string_view name) {
    return std::ranges::find(features, name) != features.end();
}

// Writes one route command on the helper's report connection, under the lock
// of its running slot so it never interleaves with the stop command.
Status write_route_command(vip::VarnetHelper& helper, std::string_view line) {
    std::lock_guard lock(helper.running_mutex);
    if (!helper.running || !helper.running->connection) return fail("the Varnet helper is not running");
    const int fd = helper.running->connection.get();
    // The lock stays held while waiting for buffer space, so the deadline also bounds how long a
    // stop needing the same mutex can be held up.
    const auto deadline = Clock::now() + kRouteCommandLimit;
    std::size_t at = 0;
    while (at < line.size()) {
        // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that would end the
        // process. MSG_DONTWAIT makes a full buffer return at once, so that the deadline can be
        // checked.
        const ssize_t n = ::send(fd, line.data() + at, line.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            at += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) return fail("the helper did not take the command in time");
            // The result can be ignored: whether it was readiness, a timeout or an error, the next
            // send or deadline check finds out.
            pollfd p{fd, POLLOUT, 0};
            (void)::poll(&p, 1, static_cast<int>(left));
            continue;
        }
        return std::unexpected(Error::from_errno(errno));
    }
    return {};
}

// Ends a tunnel's helper and relay.
void release_tunnel(Tunnel& tunnel) {
    // The helper is stopped before the relay that its worker URL points at. The map entry is left
    // to the caller, and after this the helper pointer is null, so the tunnel must not be queried
    // again.
    if (tunnel.helper) vip::stop_varnet_helper(*tunnel.helper);
    stop_relay(tunnel.relay);
    tunnel.helper.reset();
    tunnel.relay = {};
    tunnel.interface.reset();
    tunnel.assigned_address.clear();
    tunnel.routes.clear();
}

// Holds the live tunnels by target id. connect_target adds one, check_tunnel notices its end and
// records why, and drop_target removes it while saving its unread reports. The locks taken here
// guard only what helpers and relays share with their own threads; the maps have none, so calls on
// one connector must not overlap.
class LinuxTargetConnector final : public TargetConnector {
public:
    LinuxTargetConnector(TunnelSettings settings, LumoIdentity identity, DeviceKey key)
        : settings_(std::move(settings)), identity_(std::move(identity)), key_(std::move(key)) {}

    ~LinuxTargetConnector() override {
        // Ends helpers and relays only: unread reports are discarded and no route sync runs.
        for (auto& [id, tunnel] : tunnels_) release_tunnel(tunnel);
    }

    std::uint32_t max_targets(bool multi) override { return multi ? kMaxTunnels : 1; }

    std::expected<TunnelInfo, TargetFailure> connect_target(const LumoTarget& target,
                                                            const LumoConfig& config) override;

    bool check_tunnel(const std::string& target_id) override {
        auto it = tunnels_.find(target_id);
        if (it == tunnels_.end()) return false;
        Tunnel& tunnel = it->second;
        const std::optional<BridgeClose> final_close = final_of(tunnel.relay);
        // A tunnel is alive while its relay has no final close and its helper runs. When both have
        // ended, the relay's close is the reason recorded, as it says more than "ended".
        if (!final_close && vip::is_varnet_helper_running(*tunnel.helper)) {
            tunnel.info.direct = vip::read_varnet_helper_flag(*tunnel.helper);
            return true;
        }
        ended_[target_id] = final_close ? failure_from_close(*final_close)
                                        : connector_failure("ended", "the Varnet helper ended");
        // This destroys the map node that "tunnel" and "it" refer to, so neither may be used
        // afterwards. The failure is stored first and outlives the tunnel for ended_status.
        drop_target(target_id);
        return false;
    }

    // The reason stays readable until the next successful connect_target for the same id; dropping
    // the target does not clear it.
    std::optional<TargetFailure> ended_status(const std::string& target_id) override {
        auto it = ended_.find(target_id);
        if (it == ended_.end()) return std::nullopt;
        return it->second;
    }

    std::optional<TunnelInfo> tunnel_info(const std::string& target_id) override {
        auto it = tunnels_.find(target_id);
        if (it == tunnels_.end()) return std::nullopt;
        // A copy is filled in, so the live age and byte counts never enter the stored info.
        TunnelInfo info = it->second.info;
        info.reach_probe = has_feature(vip::helper_features(*it->second.helper), "reach_probe");
        if (auto report = vip::clone_varnet_helper_state(*it->second.helper)) {
            std::lock_guard lock(report->mutex);
            if (report->last_receive) {
                // The cast cuts off fractions: 60.9 s since the last packet becomes 60, which
                // describe_tunnel still counts as connected.
                info.last_rx_age = static_cast<std::uint64_t>(
                    std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - *report->last_receive).count());
            }
            info.tx_bytes = report->up;
            info.rx_bytes = report->down;
        }
        return info;
    }

    void drop_target(const std::string& target_id) override {
        // Taken out of the map first, so that sync_routes below no longer counts this tunnel. An
        // unknown id is a no-op.
        auto node = tunnels_.extract(target_id);
        if (node.empty()) return;
        Tunnel& tunnel = node.mapped();
        // Read before release_tunnel, which clears the interface.
        const bool own_interface = tunnel.interface.has_value();
        // Has to come before the release as well, because draining needs the helper. The reports
        // wait in pending_ for the next take_inbound_reports.
        collect_reports(target_id, tunnel, pending_, false);
        release_tunnel(tunnel);
        if (own_interface) sync_routes();
    }

    std::vector<InboundReport> take_inbound_reports() override {
        // Emptying pending_ in the same step hands each saved report over once. Those of dropped
        // tunnels come ahead of those of live ones.
        std::vector<InboundReport> reports = std::exchange(pending_, {});
        for (auto& [id, tunnel] : tunnels_) collect_reports(id, tunnel, reports, true);
        return reports;
    }

    void refresh_routes() override {
        // Single mode sets no interface on its tunnel, so its routes are never touched from here.
        if (std::ranges::any_of(tunnels_, [](const auto& entry) { return entry.second.interface.has_value(); })) {
            sync_routes();
        }
    }

private:
    // Returns a copy made under the relay's lock. The handle must come from a started relay, since
    // "shared" is used without a null check.
    static std::optional<BridgeClose> final_of(const RelayHandle& relay) {
        std::lock_guard lock(relay.shared->mutex);
        return relay.shared->final_close;
    }

    static void collect_reports(const std::string& id, Tunnel& tunnel, std::vector<InboundReport>& into,
                                bool warn_lost) {
        auto [events, dropped] = vip::drain_inbound_reports(*tunnel.helper);
        if (warn_lost && dropped > 0) {
            log_warn("devicelumo: {} inbound report(s) of {} were not read in time", dropped, id);
        }
        // Only a tunnel with an interface of its own names one; single mode's
        // telvip0 is the info's display name, not the tunnel's.
        for (auto& event : events) into.push_back({id, std::move(event), tunnel.interface.value_or("")});
    }

    // The routes of every tunnel that has an interface of its own.
    void sync_routes() {
        // May stay empty and is still passed on, as when the last tunnel with an interface has
        // just been dropped.
        std::vector<RouteTunnel> route_tunnels;
        for (auto& [id, tunnel] : tunnels_) {
            if (!tunnel.interface) continue;
            std::optional<Json> assignment;
            if (auto report = vip::clone_varnet_helper_state(*tunnel.helper)) {
                std::lock_guard lock(report->mutex);
                // Copied out so that the report's lock is not held during the sync, which may wait
                // on route commands.
                assignment = report->assignment_json;
            }
            auto helper = tunnel.helper;
            // The entry points into the map's own tunnels, so the sync can update their address,
            // routes and info in place. That holds because map nodes do not move and nothing is
            // added or removed during the call.
            route_tunnels.push_back(RouteTunnel{id, *tunnel.interface, tunnel.position, tunnel.full_routing,
                                                std::move(assignment), &tunnel.assigned_address, &tunnel.routes,
                                                &tunnel.info, [helper](std::string_view line) {
                                                    return write_route_command(*helper, line);
                                                }});
        }
        sync_multi_routes(route_tunnels, route_memory_);
    }

    bool interface_exists(const std::string& name) const {
        // With the error code overload a failed lookup does not throw; it counts as "no such
        // interface".
        std::error_code ec;
        return fs::exists(settings_.net_dir / name, ec);
    }

    std::expected<std::optional<std::string>, TargetFailure> choose_interface(bool multi) const;
    std::optional<TargetFailure> wait_for_assignment(vip::VarnetHelper& helper, const RelayHandle& relay,
                                                     const std::string& log_name, Clock::time_point deadline) const;

    TunnelSettings settings_;
    LumoIdentity identity_;
    DeviceKey key_;
    // Reports saved from dropped tunnels, not yet taken.
    std::vector<InboundReport> pending_;
    std::map<std::string, Tunnel> tunnels_;
    // Why a tunnel ended, by target id. Only check_tunnel writes it, so a failed connect attempt
    // is returned to the caller but not kept here.
    std::map<std::string, TargetFailure> ended_;
    // Passed to every route sync, so it must live as long as the connector.
    RouteSyncMemory route_memory_;
};

// Has three outcomes: a failure, a name to use, or an empty value for single mode, where the
// helper gets no interface name.
std::expected<std::optional<std::string>, TargetFailure> LinuxTargetConnector::choose_interface(bool multi) const {
    if (!multi) {
        // An existing telvip0 is a conflict only while this connector has no tunnel, because
        // otherwise it may be its own.
        if (tunnels_.empty() && interface_exists("telvip0")) {
            return std::unexpected(connector_failure(
                "busy", "telvip0 is in use on this machine (the Telvoro agent's own Lumo out / Lumo-in into another "
                        "network?)"));
        }
        return std::nullopt;
    }
    // Names held by our own tunnels are taken even if the interface does not show in net_dir at
    // this moment.
    std::set<std::uint32_t> taken;
    for (const auto& [id, tunnel] : tunnels_) {
        if (!tunnel.interface || !tunnel.interface->starts_with("telvip")) continue;
        const std::string digits = tunnel.interface->substr(6);
        // Fewer than nine digits keeps the number within 32 bits and std::stoul from throwing;
        // "telvip12" gives 12.
        if (!digits.empty() && std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; }) &&
            digits.size() < 9) {
            taken.insert(static_cast<std::uint32_t>(std::stoul(digits)));
        }
    }
    // Picks the lowest free number: with 0 and 2 taken and telvip1 present on the machine, the
    // result is telvip3.
    for (std::uint32_t k = 0; k < kMaxTunnels; ++k) {
        const std::string name = fmt::format("telvip{}", k);
        if (!taken.contains(k) && !interface_exists(name)) return name;
    }
    return std::unexpected(connector_failure(
        "busy", fmt::format("all {} tunnel interfaces (telvip0..telvip{}) are in use on this machine", kMaxTunnels,
                            kMaxTunnels - 1)));
}

// Returns nothing on success and a failure otherwise. Stopping the helper and relay after a
// failure is left to the caller.
std::optional<TargetFailure> LinuxTargetConnector::wait_for_assignment(vip::VarnetHelper& helper,
                                                                       const RelayHandle& relay,
                                                                       const std::string& log_name,
                                                                       Clock::time_point deadline) const {
    for (;;) {
        // Looked at first, so an assignment that has arrived wins over a close seen in the same
        // round.
        if (auto report = vip::clone_varnet_helper_state(helper)) {
            std::lock_guard lock(report->mutex);
            if (report->assignment) return std::nullopt;
        }
        std::optional<BridgeClose> final_close, last;
        std::uint32_t attempts = 0;
        {
            std::lock_guard lock(relay.shared->mutex);
            final_close = relay.shared->final_close;
            last = relay.shared->last;
            attempts = relay.shared->attempts;
        }
        if (final_close) return failure_from_close(*final_close);
        // Besides a final close, only an Unavailable one ends the wait early. After other closes
        // the loop goes on until the deadline, in case a later attempt works.
        if (last && classify_close_reason(*last) == CloseClass::Unavailable) return failure_from_close(*last);
        if (!vip::is_varnet_helper_running(helper)) {
            return connector_failure("start_failed", fmt::format("the Varnet helper ended (see varnet/{})", log_name));
        }
        if (Clock::now() >= deadline) {
            // At the deadline the best-founded reason is given: the last close, else attempts
            // without an answer, else a bridge that was never reached.
            if (last) return failure_from_close(*last);
            if (attempts > 0) {
                return connector_failure("target_offline", "the device did not answer in time (switched off or offline)");
            }
            return connector_failure("bridge_unreachable", "the bridge was not reached");
        }
        std::this_thread::sleep_for(kConnectPoll);
    }
}

std::expected<TunnelInfo, TargetFailure> LinuxTargetConnector::connect_target(const LumoTarget& target,
                                                                            const LumoConfig& config) {
    // Taken before the first step, so the host check and the starts of relay and helper use up the
    // same time budget as the wait.
    const auto deadline = Clock::now() + settings_.connect_limit;
    const auto host_check = settings_.host_check ? settings_.host_check : check_tunnel_host;
    if (auto refused = host_check()) return std::unexpected(*refused);

    auto chosen = choose_interface(config.multi_mode);
    if (!chosen) return std::unexpected(chosen.error());
    const std::optional<std::string>& interface = *chosen;

    RelayParams params{settings_.bridge_url,
                       identity_.device_id,
                       config.company.empty() ? identity_.company : config.company,
                       target.device_id,
                       config.name.empty() ? "Device Lumo" : config.name,
                       identity_.install_id,
                       scope_of(target.reach),
                       key_};
    // Copied now because the parameters are moved into the relay on the next line, while the
    // helper's URL still needs the scope.
    const std::optional<std::string> scope = params.scope;
    auto relay = start_relay(std::move(params));
    if (!relay) {
        return std::unexpected(connector_failure("start_failed", fmt::format("no relay socket: {}", relay.error().message)));
    }

    // With routing "choice", this machine's own internet setting decides.
    const bool full_tunnel = target.routing == TargetRouting::full ||
                             (target.routing == TargetRouting::choice && settings_.internet);
    auto helper = std::make_shared<vip::VarnetHelper>(vip::VarnetHelperOptions{
        settings_.state_dir, settings_.state_dir / "varnet", "devicelumo",
        target.inbound_id.value_or(identity_.install_id), interface, full_tunnel, settings_.verify_helper});
    const std::string log_name = vip::helper_log_file_name(helper->options);

    // Ends both helper and relay, so it may be used only after both have started and before they
    // are moved into the tunnel below.
    auto fail_with = [&](TargetFailure failure) -> std::expected<TunnelInfo, TargetFailure> {
        vip::stop_varnet_helper(*helper);
        stop_relay(*relay);
        return std::unexpected(std::move(failure));
    };

    if (auto started = vip::start_varnet_helper(helper, relay_worker_url(relay->port, relay->token, scope)); !started) {
        stop_relay(*relay);
        return std::unexpected(connector_failure(started.error().code, started.error().message));
    }
    // Features are asked of the started helper, so one that lacks a needed feature has to be
    // stopped again.
    const auto features = vip::helper_features(*helper);
    if (!has_feature(features, "self_only")) {
        return fail_with(connector_failure(
            "helper_too_old", "the Varnet helper on this machine cannot keep the tunnel to this machine only (no "
                              "self_only) - update the agent (re-run the installer)"));
    }
    if (config.multi_mode && (!has_feature(features, "ifname") || !has_feature(features, "route_cmd"))) {
        return fail_with(connector_failure(
            "helper_too_old", "the Varnet helper on this machine runs one tunnel only (no ifname / route_cmd) - "
                              "multi-connect needs a newer agent (re-run the installer)"));
    }
    if (auto failure = wait_for_assignment(*helper, *relay, log_name, deadline)) return fail_with(std::move(*failure));

    // Cleared only now: an attempt that fails leaves the earlier reason in place.
    ended_.erase(target.device_id);
    Tunnel tunnel;
    {
        // The reads below rely on wait_for_assignment, which returns without a failure only after
        // it has seen an assignment.
        auto report = vip::clone_varnet_helper_state(*helper);
        std::lock_guard lock(report->mutex);
        tunnel.info.local_varnet = report->assignment->address;
        tunnel.info.target_address = report->assignment->device_address.value_or("");
        tunnel.assigned_address = report->assignment->address;
    }
    tunnel.info.interface = interface.value_or("telvip0");
    tunnel.info.direct = vip::read_varnet_helper_flag(*helper);
    tunnel.helper = std::move(helper);
    tunnel.relay = std::move(*relay);
    tunnel.interface = interface;
    tunnel.position = target.position;
    tunnel.full_routing = full_tunnel;
    // An older tunnel to the same target is kept until the new one has its assignment, so a failed
    // attempt leaves it running.
    if (auto old = tunnels_.find(target.device_id); old != tunnels_.end()) release_tunnel(old->second);
    tunnels_.insert_or_assign(target.device_id, std::move(tunnel));
    // Must follow the insert, as the sync works from the map.
    if (config.multi_mode) sync_routes();
    // Read back from the map because the local tunnel was moved from and the sync may have changed
    // the stored info.
    return tunnels_.at(target.device_id).info;
}

}  // namespace

ConnectorFactory new_target_connector(TunnelSettings settings) {
    // Each call copies the settings, so one factory can make several connectors.
    return [settings = std::move(settings)](const LumoIdentity& identity,
                                            const DeviceKey& key) -> std::unique_ptr<TargetConnector> {
        return std::make_unique<LinuxTargetConnector>(settings, identity, key);
    };
}

}  // namespace telvoro::devicelumo
