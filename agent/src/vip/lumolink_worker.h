#pragma once
// The link processes: one link program per (network, device), kept running,
// restarted after exits and lost paths, started one at a time with a ticket
// from the bridge service; the alias table the virtual-IP daemon reads; and the
// link state reported back to the service.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.h"
#include "base/error.h"
#include "service/backoff.h"
#include "vip/lumolink_plan.h"

namespace telvoro {

// One answer of the bridge service: the status and the body as received.
struct LumoLinkAnswer {
    std::uint16_t status = 0;
    std::string body{};
};

// How Lumo Link reaches the bridge service.
class LumoLinkRequester {
public:
    virtual ~LumoLinkRequester() = default;
    // POSTs the JSON body to the path; a failure text when no answer came.
    virtual Result<LumoLinkAnswer> post_json(std::string_view path, const nlohmann::json& body) = 0;
    // The bridge service's base URL.
    [[nodiscard]] virtual std::string bridge_url() const = 0;
    // The signalling domain of a ticket's owner and device.
    virtual Result<std::string> signal_domain(std::string_view owner, std::string_view device_id) = 0;
};

struct LinkFiles {
    std::filesystem::path sock{};
    std::filesystem::path dgram{};
    std::filesystem::path state{};
    std::filesystem::path log{};
};

// What a link process is started with.
struct LinkSpec {
    std::string device{};
    std::string signal_url{};
    std::string ticket{};
    std::string client_id{};
    std::vector<std::string> subnets{};
    LinkFiles files{};
    std::int64_t network_id = 0;
    std::uint16_t alias = 0;
};

// What a link process last said about its path.
struct PathReading {
    std::uint32_t activity = 0;
    std::uint8_t code = 255;  // 1 direct, 255 nothing new, else a LinkPath
};

inline constexpr std::uint8_t kPathNothingNew = 255;

// One running link process.
class LinkChild {
public:
    virtual ~LinkChild() = default;
    [[nodiscard]] virtual std::uint32_t pid() const = 0;
    // The exit code once the process has ended.
    virtual std::optional<std::int32_t> poll_exit() = 0;
    virtual PathReading read_path() = 0;
    // Ends the process (and reaps it).
    virtual void stop() = 0;
};

class LinkLauncher {
public:
    virtual ~LinkLauncher() = default;
    virtual Result<std::unique_ptr<LinkChild>> start_link(const LinkSpec& order) = 0;
};

struct LinkSettings {
    std::vector<std::chrono::milliseconds> restart_schedule{std::chrono::seconds(2), std::chrono::seconds(5),
                                                            std::chrono::seconds(15), std::chrono::seconds(30),
                                                            std::chrono::seconds(60)};
    bool restart_jitter = true;
    std::chrono::milliseconds no_direct_limit{std::chrono::minutes(5)};
    std::chrono::milliseconds relink_after{std::chrono::seconds(30)};
    std::chrono::milliseconds start_spacing{std::chrono::seconds(2)};
    std::chrono::milliseconds report_interval{std::chrono::minutes(10)};
    std::chrono::milliseconds report_retry{std::chrono::seconds(60)};
    std::filesystem::path runtime_dir{};
    std::filesystem::path log_dir{};
    // The daemon's alias table, its lumolink.json.
    std::filesystem::path table_path{};
    std::string client_prefix_id{};
    // The bridge to name in signalling URLs when the requester's has no host.
    std::string default_bridge_url{};
    // Three characters: a lower-case letter, a digit and a full stop.
    std::string ticket_prefix = "l1.";
    const Clock* clock = &real_clock();
    RandomUnit random{};  // for the restart jitter; empty: the system's
};

struct WantedNetwork {
    std::vector<std::string> subnets{};
    std::uint16_t alias = 0;
};

struct LinkProcess {
    Backoff backoff{};
    MonoTime retry_at{};
    MonoTime direct_mark{};
    std::optional<MonoTime> not_direct_since{};
    bool was_direct = false;
    std::unique_ptr<LinkChild> child{};
};

struct LinkReport {
    std::string device{};
    std::string state{};
    std::int64_t since = 0;
    std::optional<MonoTime> reported_at{};
    std::optional<MonoTime> retry_at{};
};

// One row of the daemon's alias table.
struct AliasTableRow {
    Subnet alias{};
    Subnet real{};
    bool unique_real = false;
    LinkFiles files{};

    bool operator==(const AliasTableRow& other) const {
        return alias == other.alias && real == other.real && unique_real == other.unique_real &&
               files.sock == other.files.sock && files.dgram == other.files.dgram && files.state == other.files.state;
    }
};

using ProcessKey = std::pair<std::int64_t, std::string>;

struct LinkState : LinkPlanState {
    std::map<std::int64_t, WantedNetwork> wanted{};
    std::map<ProcessKey, LinkProcess> processes{};
    std::map<std::int64_t, LinkReport> reports{};
    std::optional<std::vector<AliasTableRow>> last_table{};
    std::optional<std::string> last_table_error{};
    std::optional<MonoTime> last_start_at{};
    LinkSettings settings{};
    std::shared_ptr<LinkLauncher> launcher{};
};

// The state and the one lock the runner and the worker share.
struct SharedLinkState {
    std::mutex mutex;
    LinkState state;
};

LinkFiles build_lumolink_file_names(const LinkSettings& settings, std::uint16_t alias, std::string_view install_id);


// The host part of a URL: trimmed, without "https://" or "http://", cut before "/", "?" or "#".
std::string link_url_host(std::string_view url);

// Starts and stops records as the plan's Start and Stop steps say.
void reconcile_lumolinks(LinkState& state, const std::vector<LinkPlanStep>& steps, MonoTime now);
void stop_link_process(LinkState& state, std::int64_t network_id, const std::string& device, std::string_view reason);
void stop_all_links(LinkState& state, std::string_view reason);

// Writes the daemon's alias table when its rows changed; removes it when empty.
void write_vipd_alias_table(LinkState& state);

// One tick of the worker. The lock is taken for each part and released around
// every service call.
void run_lumolink_links(SharedLinkState& shared, const std::shared_ptr<LumoLinkRequester>& requester);

// Stops link processes that an earlier agent run left behind, found through the
// state files in `runtime_dir`, and deletes those files.
void stop_stale_link_processes(const std::filesystem::path& runtime_dir);

}  // namespace telvoro
