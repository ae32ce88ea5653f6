#pragma once
// Fetches the account's Lumo Link set when the bridge says it changed, when
// the control session was just welcomed, and every 5 minutes (sooner after a
// failure or while a wanted network has no carrier), applies it to the shared
// link state and keeps the link worker running.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "base/clock.h"
#include "service/bridge_types.h"
#include "service/event_handler.h"
#include "vip/lumolink_worker.h"

namespace telvoro {

// Makes the requester from the two values the bridge passes with each call.
using LumoLinkRequesterFactory =
    std::function<std::shared_ptr<LumoLinkRequester>(const BridgeContext& context, const BridgeSession& session)>;

struct LumoLinkRunnerOptions {
    LumoLinkRequesterFactory requester_factory{};
    std::function<bool()> enabled_reader{};  // the "lumolink.enabled" switch
    std::string own_install_id{};
    LinkSettings settings{};  // its clock serves the runner too
    std::shared_ptr<LinkLauncher> launcher{};
    bool run_links = true;
    // The worker's tick and how finely its sleep watches the stop flag.
    std::chrono::milliseconds worker_period{std::chrono::seconds(1)};
    std::chrono::milliseconds worker_step{std::chrono::milliseconds(100)};
};

struct LumoLinkFetchRecord {
    std::uint32_t failures = 0;
    std::optional<MonoTime> next_fetch_at{};  // present while a back-off is pending
    std::optional<MonoTime> last_fetch_at{};
    std::optional<std::pair<bool, MonoTime>> enabled_cache{};
};

struct LumoLinkRunner {
    explicit LumoLinkRunner(LumoLinkRunnerOptions options);
    ~LumoLinkRunner();
    LumoLinkRunner(const LumoLinkRunner&) = delete;
    LumoLinkRunner& operator=(const LumoLinkRunner&) = delete;

    LumoLinkRequesterFactory requester_factory;
    std::function<bool()> enabled_reader;
    const Clock* clock;
    std::chrono::milliseconds worker_period;
    std::chrono::milliseconds worker_step;

    std::mutex fetch_mutex;
    LumoLinkFetchRecord fetch;

    SharedLinkState link_state;

    std::mutex requester_mutex;
    std::shared_ptr<LumoLinkRequester> requester_slot;

    std::mutex worker_mutex;
    std::jthread worker;
    std::shared_ptr<std::atomic<bool>> worker_done;

    std::atomic<bool> fetching{false};
    std::atomic<bool> stop{false};
    std::atomic<bool> not_there_logged{false};
    std::atomic<bool> ignored_logged{false};
    const bool run_links;
};

// True unless the value, trimmed and lower-cased, is "false", "0", "no" or "off".
bool lumolink_switch_on(std::optional<std::string_view> value);

// Whether Lumo Link is enabled, read at most once a minute.
bool lumolink_enabled(LumoLinkRunner& runner);

// The bridge handler's operation: a fetch when the runner agrees. A null runner
// (a build without Lumo Link) does nothing.
void lumolink_changed(const std::shared_ptr<LumoLinkRunner>& runner, LumoLinkCause cause, const BridgeContext& context,
                      const BridgeSession& session);

// Whether to fetch now; when it does, the fetch counts as begun.
bool on_lumolink_changed(LumoLinkRunner& runner, LumoLinkCause cause);

// Starts one fetch on the thread "lumolink", unless one runs.
void spawn_lumolink_runner(const std::shared_ptr<LumoLinkRunner>& runner,
                           const std::shared_ptr<LumoLinkRequester>& requester);

// One fetch and its application.
void run_lumolink_runner(const std::shared_ptr<LumoLinkRunner>& runner,
                         const std::shared_ptr<LumoLinkRequester>& requester);

void log_lumolink_fetch_backoff(LumoLinkRunner& runner, bool back_off, std::string_view reason);

// The body of the thread "lumolink-links".
void run_lumolink_worker(const std::shared_ptr<LumoLinkRunner>& runner);

// Sets the stop flag, joins the worker, waits for a running fetch and ends the
// link processes. The worker holds the runner, so an owner calls this before
// letting go of it.
void stop_lumolink_runner(LumoLinkRunner& runner);

}  // namespace telvoro
