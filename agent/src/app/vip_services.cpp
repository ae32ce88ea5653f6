/*
 * Builds the join manager and the Lumo Link runner on demand and stops them in two steps. Both
 * getters create their object under one mutex, which also guards the stopping flag, so concurrent
 * callers share one instance and nothing new is made once stopping began. stop_joins is meant to
 * run before the bridge ends and stop after it. The helpers above the class turn the layout, the
 * bridge context and the shared credentials into the options each object needs.
 */
#include "app/vip_services.h"

#include <cstdlib>
#include <optional>
#include <system_error>
#include <utility>

#include "core/companions.h"
#include "core/config.h"
#include "core/deployment.h"
#include "core/log.h"
#include "core/properties.h"
#include "update/release_source.h"
#include "vip/join_manager.h"
#include "vip/kept_manifest.h"
#include "vip/lumolink_folder.h"
#include "vip/lumolink_launcher.h"
#include "vip/lumolink_requester.h"
#include "vip/lumolink_runner.h"
#include "vip/vipd_files.h"

namespace telvoro {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTestTunDeviceEnv = "TELVORO_AGENT_TEST_TUN_DEVICE";

// Turns the refusal reason into a Status, the form in which the helper options take their verify
// callback.
Status verify_helper(const fs::path& path) {
    if (auto refused = check_helper_kept_manifest(path)) return fail(*refused);
    return {};
}

std::shared_ptr<vip::JoinManager> new_join_manager(const InstallLayout& layout, const BridgeContext& context,
                                                   std::shared_ptr<const BridgeCredentialsSlot> credentials) {
    vip::VarnetHelperOptions options;
    options.state_dir = layout.state_dir;
    options.log_dir = layout.state_dir / "varnet";
    options.label = "join";
    options.client_id = context.device_id;
    options.verify = verify_helper;
    vip::JoinSettings settings;
    settings.tun_device = join_tun_device();
    return std::make_shared<vip::JoinManager>(std::make_shared<vip::VarnetHelper>(std::move(options)),
                                              std::move(credentials), std::move(settings));
}

// The switch as the properties file says now; a file that does not load counts as off.
bool lumolink_enabled_in(const InstallLayout& layout) {
    // The file is loaded again at each call, so a changed switch is seen the next time the runner
    // asks.
    auto config = load_layout_properties(layout);
    if (!config) return false;
    // An absent property goes on as nullopt, which leaves the default to lumolink_switch_on.
    const auto value = find_property(config->extra, "lumolink.enabled");
    return lumolink_switch_on(value ? std::optional<std::string_view>(*value) : std::nullopt);
}

// The link processes' sockets, state files and logs: a folder of this user alone.
fs::path prepare_link_folder(const InstallLayout& layout) {
    const fs::path folder = layout.virtualip_dir / "lumolink";
    if (auto owner_only = vip::prepare_lumolink_folder(layout.virtualip_dir); !owner_only) {
        log_warn("lumolink: {} is not owner-only: {}", folder.string(), owner_only.error().message);
    }
    return folder;
}

std::shared_ptr<LumoLinkRunner> new_lumolink_runner(const InstallLayout& layout, const BridgeContext& context,
                                                    std::shared_ptr<const BridgeCredentialsSlot> credentials) {
    LumoLinkRunnerOptions options;
    // The factory holds its own share of the credentials slot because it outlives this call.
    // Bridge, session and stop token come in with each request for a requester.
    options.requester_factory = [credentials](const BridgeContext& bridge, const BridgeSession& session,
                                              std::stop_token stop) {
        return std::make_shared<vip::BridgeLumoLinkRequester>(bridge, session, credentials, vip::kBridgeCallLimit,
                                                              std::move(stop));
    };
    // The layout is captured by value; a captured reference could dangle once this function has
    // returned.
    options.enabled_reader = [layout] { return lumolink_enabled_in(layout); };
    options.own_install_id = context.device_id;
    const fs::path folder = prepare_link_folder(layout);
    options.settings.runtime_dir = folder;
    options.settings.log_dir = folder;
    // Taken from the same path builder as the daemon's other state files, so the table's location
    // is defined in one place.
    options.settings.table_path = build_vipd_state_paths(layout.virtualip_dir).lumolink;
    options.settings.client_prefix_id = context.device_id;
    options.settings.default_bridge_url = std::string(deployment::kDefaultBridgeUrl);
    // The keys the self-update verified the kept manifest with.
    auto keys = std::make_shared<const std::vector<ReleasePublicKey>>(release_source().keys);
    // The program path is derived from the staged tel-vipd path. The check callback co-owns the
    // key list, so the keys live as long as the launcher can call it.
    options.launcher = std::make_shared<ProcessLinkLauncher>(
        link_binary_path(staged_vipd_path(layout.state_dir)), std::chrono::seconds(3),
        [keys](const fs::path& program) { return check_link_program(program, *keys); });
    return std::make_shared<LumoLinkRunner>(std::move(options));
}

}  // namespace

std::string join_tun_device() {
    const char* test_device = std::getenv(kTestTunDeviceEnv);
    // The temporary string gives getenv a terminated name. It may die after the call, since the
    // result points into the environment and not into the name.
    const char* allow = std::getenv(std::string(kAllowInsecureUrlsEnv).c_str());
    // Both conditions are needed: with release keys compiled in, the test device is ignored
    // whatever the environment says.
    const bool test_build = release_public_keys().empty() &&
                            insecure_urls_allowed(allow ? std::optional<std::string_view>(allow) : std::nullopt);
    if (test_build && test_device != nullptr && *test_device != '\0') return test_device;
    return "/dev/net/tun";
}

VipServices::VipServices(InstallLayout layout, std::shared_ptr<const BridgeCredentialsSlot> credentials)
    : layout_(std::move(layout)), credentials_(std::move(credentials)) {}

// The context counts only at the call that creates the manager; later calls return that one
// whatever they pass. The result is null if stopping began before one was made, so callers must
// test it.
std::shared_ptr<vip::JoinManager> VipServices::join_manager(const BridgeContext& context) {
    std::lock_guard lock(mutex_);
    if (!join_ && !stopping_) join_ = new_join_manager(layout_, context, credentials_);
    return join_;
}

std::shared_ptr<vip::JoinManager> VipServices::current_join_manager() {
    std::lock_guard lock(mutex_);
    return join_;
}

std::shared_ptr<LumoLinkRunner> VipServices::lumolink_runner(const BridgeContext& context) {
    std::lock_guard lock(mutex_);
    if (!runner_ && !stopping_) runner_ = new_lumolink_runner(layout_, context, credentials_);
    return runner_;
}

void VipServices::stop_joins() {
    std::shared_ptr<vip::JoinManager> join;
    {
        std::lock_guard lock(mutex_);
        // Set under the same lock as the copy below, so no manager can be created after the copy
        // and be missed by the stop.
        stopping_ = true;
        join = join_;
    }
    // Called without the lock, so callers of the getters are not held up while the manager stops.
    if (join) vip::stop_join_manager(*join);
}

void VipServices::stop() {
    std::shared_ptr<vip::JoinManager> join;
    std::shared_ptr<LumoLinkRunner> runner;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        join = join_;
        runner = runner_;
    }
    // The runner is stopped before the joins. After stop_joins the same join manager is stopped a
    // second time here, on purpose.
    if (runner) stop_lumolink_runner(*runner);
    // A helper a join started while the bridge was ending goes too.
    if (join) vip::stop_join_manager(*join);
}

}  // namespace telvoro
