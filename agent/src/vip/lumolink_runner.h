#pragma once
// Fetches the account's Lumo Link set when the bridge says it changed, when
// the control session was just welcomed, and every 5 minutes (sooner after a
// failure or while a wanted network has no carrier), applies it to the shared
// link state and keeps the link worker running.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <stop_token>
#include <thread>

#include "base/clock.h"
#include "base/thread_set.h"
#include "service/bridge_types.h"
#include "service/event_handler.h"
#include "vip/lumolink_worker.h"

namespace telvoro {

// Makes the requester from the two values the bridge passes with each call;
// its calls end at `stop`, the runner's stop.
using LumoLinkRequesterFactory = std::function<std::shared_ptr<LumoLinkRequester>(
    const BridgeContext& context, const BridgeSession& session, std::stop_token stop)>;

struct LumoLinkRunnerOptions {
    LumoLinkRequesterFactory requester_factory{};
    std::function<bool()> enabled_reader{};  // the "lumolink.enabled" switch
    std::string own_install_id{};
    LinkSettings settings{};  // its clock serves the runner too
    std::shared_ptr<LinkLauncher> launcher{};
    bool run_links = true;
    // The worker's tick.
    std::chrono::milliseconds worker_period{std::chrono::seconds(1)};
};

struct LumoLinkFetchRecord {
    std::uint32_t failures = 0;
    std::optional<MonoTime> next_fetch_at{};  // present while a back-off is pending
    std::optional<MonoTime> last_fetch_at{};
    std::optional<std::pair<bool, MonoTime>> enabled_cache{};
};

// Owns its threads: they reach it by reference, and ending it stops it
// (stop_lumolink_runner) and joins them.
struct LumoLinkRunner {
    explicit LumoLinkRunner(LumoLinkRunnerOptions options);
    ~LumoLinkRunner();
    LumoLinkRunner(const LumoLinkRunner&) = delete;
    LumoLinkRunner& operator=(const LumoLinkRunner&) = delete;

    LumoLinkRequesterFactory requester_factory;
    std::function<bool()> enabled_reader;
    const Clock* clock;
    std::chrono::milliseconds worker_period;

    std::mutex fetch_mutex;
    LumoLinkFetchRecord fetch;

    SharedLinkState link_state;

    std::mutex requester_mutex;
    std::shared_ptr<LumoLinkRequester> requester_slot;

    std::mutex worker_mutex;
    std::jthread worker;
    std::atomic<bool> worker_done{true};

    std::atomic<bool> fetching{false};
    std::atomic<bool> stop{false};
    // Asked for with the stop flag: ends a service call under way.
    std::stop_source stopping;
    // Wakes the worker's sleep when the stop flag is raised.
    std::mutex stop_mutex;
    std::condition_variable stop_wake;
    // The fetch threads "lumolink".
    std::atomic<bool> not_there_logged{false};
    std::atomic<bool> ignored_logged{false};
    std::atomic<bool> folder_refusal_logged{false};
    const bool run_links;

    ThreadSet fetches;  // last: its threads end before the rest does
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
void spawn_lumolink_runner(LumoLinkRunner& runner, const std::shared_ptr<LumoLinkRequester>& requester);

// One fetch and its application. A root agent whose link files' folders
// another account could change fetches nothing, so starts no link process and
// touches nothing there (no table, no state files, no left processes).
void run_lumolink_runner(LumoLinkRunner& runner, const std::shared_ptr<LumoLinkRequester>& requester);

void log_lumolink_fetch_backoff(LumoLinkRunner& runner, bool back_off, std::string_view reason);

// The body of the thread "lumolink-links".
void run_lumolink_worker(LumoLinkRunner& runner);

// Sets the stop flag, joins the worker and a running fetch (each request has
// its own time limit) and ends the link processes. Safe to call again.
void stop_lumolink_runner(LumoLinkRunner& runner);

}  // namespace telvoro
