/*
 * Turns change notices into fetches of the link set and hands the result to the link worker. A
 * notice that passes the checks starts a fetch thread, which decodes the answer, applies it under
 * the link state's lock, sets the next fetch time and makes sure the worker runs. The worker ticks
 * the links with the requester of the last readable answer and starts the retries of a pending
 * back-off itself. Fetch timing, link state, requester slot and worker handle each have their own
 * mutex, while the fetching flag keeps fetches from overlapping.
 */
#include "vip/lumolink_runner.h"

#include <variant>

#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"
#include "base/thread.h"
#include "core/log.h"
#include "core/options.h"
#include "core/properties.h"
#include "vip/vipd_files.h"

namespace telvoro {

namespace {

using namespace std::chrono_literals;

// Indexed by the back-offs already made in a row; the last entry repeats from then on.
constexpr std::chrono::seconds kFetchBackoff[] = {15s, 30s, 60s, 300s};
constexpr auto kFetchPeriod = 300s;
constexpr auto kEnabledCacheLife = 60s;

struct NotThereYet {};
using FetchOutcome = std::variant<LumoLinks, NotThereYet, std::string>;

// A string outcome is the failure text for the log; 404 has its own type so that it does not count
// as a failure.
FetchOutcome decode_answer(const LumoLinkAnswer& answer) {
    if (answer.status == 404) return NotThereYet{};
    if (answer.status != 200) return fmt::format("HTTP {}", answer.status);
    // The first parse serves only to read "ok" and "error", so a refusal is reported with the
    // service's own words. The data itself comes from the second parse, which refuses duplicate
    // keys.
    const auto loose = parse_json(answer.body);
    if (!loose || !loose->is_object()) return std::string("the answer is not a JSON object");
    if (const auto ok = loose->find("ok"); ok != loose->end()) {
        if (!ok->is_boolean()) return std::string("unreadable answer: ok: expected a boolean");
        if (!ok->get<bool>()) {
            const auto error = loose->find("error");
            if (error == loose->end() || !error->is_string()) return std::string("not ok");
            // This text ends up in a log line, so its length is capped and control characters are
            // replaced.
            return replace_control_chars(first_utf8_chars(error->get_ref<const std::string&>(), 200));
        }
    }
    const auto strict = parse_json(answer.body, {.reject_duplicate_keys = true});
    if (!strict) return fmt::format("unreadable answer: {}", strict.error().message);
    auto links = decode_lumolinks(*strict);
    if (!links) return fmt::format("unreadable answer: {}", links.error().message);
    return std::move(*links);
}

FetchOutcome fetch_lumolinks(LumoLinkRequester& requester) {
    const auto answer = requester.post_json("/getLumoLinks", Json{{"agentVersion", kAgentVersion}});
    if (!answer) return replace_control_chars(answer.error().message);
    return decode_answer(*answer);
}

// Applies a fetched set; gives whether to keep backing off.
bool apply_fetched(LumoLinkRunner& runner, const LumoLinks& links) {
    std::vector<LinkPlanStep> steps;
    bool back_off = false;
    {
        std::lock_guard lock(runner.link_state.mutex);
        LinkState& state = runner.link_state.state;
        const MonoTime now = runner.clock->now();
        std::map<std::int64_t, WantedNetwork> wanted;
        // A blocked result leaves `wanted` empty, so the state ends with no wanted network at all.
        const LumoLinkValidation validation = validate_lumolinks(links, state.own_install_id);
        if (const auto* checked = std::get_if<LumoLinkChecked>(&validation)) {
            for (const auto& [id, link] : checked->accepted) {
                WantedNetwork& w = wanted[id];
                for (const auto& subnet : link.subnets) w.subnets.push_back(subnet_text(subnet));
                w.alias = link.alias_subnet.address[2];
            }
        }
        // Old and new networks both, so that stops find the files of the old ones.
        for (const auto& [id, w] : wanted) state.wanted.insert_or_assign(id, w);
        steps = apply_lumolinks(state, links, now);
        reconcile_lumolinks(state, steps, now);
        // The merged set has served its purpose once the steps are reconciled; from here only the
        // newly accepted networks stay wanted.
        state.wanted = std::move(wanted);
        write_vipd_alias_table(state);
        back_off = !state.no_carrier.empty();
        // Of the skip reasons, only a missing device shortens the wait; a network skipped for
        // another reason keeps the normal period.
        for (const auto& [id, reason] : state.skip_reasons) back_off = back_off || reason == kNoResponsibleDevice;
    }
    // Logged after the lock is released, so the worker is not held up by it.
    for (const auto& step : steps) log_info("lumolink: {}", format_lumolink_plan(step));
    return back_off;
}

void ensure_worker(LumoLinkRunner& runner) {
    std::lock_guard lock(runner.worker_mutex);
    // Checked under worker_mutex because stopping raises the flag before it takes this mutex:
    // either the flag is seen here, or the stop finds the new thread and joins it.
    if (runner.stop.load()) return;
    if (runner.worker.joinable()) {
        if (!runner.worker_done.load()) return;
        // A worker that ended because the switch was off is still joinable and must be joined
        // before its handle is reused.
        runner.worker.join();
    }
    // Cleared before the thread starts; cleared later, it could overwrite the mark of a worker
    // that had already ended.
    runner.worker_done.store(false);
    auto started = spawn_named_thread("lumolink-links", [&runner] {
        run_lumolink_worker(runner);
        runner.worker_done.store(true);
    });
    if (!started) {
        runner.worker_done.store(true);
        log_error("lumolink: no runner thread: {}", started.error().message);
        return;
    }
    runner.worker = std::move(*started);
}

// The worker's pause between ticks; false once the runner stops.
bool pause_worker(LumoLinkRunner& runner) {
    std::unique_lock lock(runner.stop_mutex);
    // The flag is raised under stop_mutex, so a stop cannot slip in between the check and the
    // sleep and leave the worker waiting out its period.
    return !runner.stop_wake.wait_for(lock, runner.worker_period, [&runner] { return runner.stop.load(); });
}

// Why the link files' folders are not to be used, for a root agent.
std::optional<std::string> link_folders_refusal(LumoLinkRunner& runner) {
    std::vector<std::filesystem::path> folders;
    {
        std::lock_guard lock(runner.link_state.mutex);
        const LinkSettings& settings = runner.link_state.state.settings;
        folders = {settings.table_path.parent_path(), settings.runtime_dir, settings.log_dir};
    }
    for (const auto& folder : folders) {
        // A table path without a folder part has an empty parent, which is passed over.
        if (folder.empty()) continue;
        if (auto refused = virtualip_folder_refusal(folder)) return refused;
    }
    return std::nullopt;
}

bool backoff_pending(LumoLinkRunner& runner) {
    std::lock_guard lock(runner.fetch_mutex);
    return runner.fetch.next_fetch_at.has_value();
}

}  // namespace

LumoLinkRunner::LumoLinkRunner(LumoLinkRunnerOptions options)
    : requester_factory(std::move(options.requester_factory)),
      enabled_reader(std::move(options.enabled_reader)),
      clock(options.settings.clock),
      worker_period(options.worker_period),
      run_links(options.run_links) {
    link_state.state.own_install_id = std::move(options.own_install_id);
    link_state.state.settings = std::move(options.settings);
    link_state.state.launcher = std::move(options.launcher);
}

LumoLinkRunner::~LumoLinkRunner() { stop_lumolink_runner(*this); }

bool lumolink_switch_on(std::optional<std::string_view> value) { return !value || !is_off_value(*value); }

bool lumolink_enabled(LumoLinkRunner& runner) {
    std::lock_guard lock(runner.fetch_mutex);
    const MonoTime now = runner.clock->now();
    auto& cache = runner.fetch.enabled_cache;
    if (!cache || now - cache->second >= kEnabledCacheLife) {
        // Without a reader the switch counts as on. The read happens under the lock, so callers
        // arriving together share one result.
        cache = std::pair(runner.enabled_reader ? runner.enabled_reader() : true, now);
    }
    return cache->first;
}

void lumolink_changed(const std::shared_ptr<LumoLinkRunner>& runner, LumoLinkCause cause, const BridgeContext& context,
                      const BridgeSession& session) {
    if (!runner || !on_lumolink_changed(*runner, cause)) return;
    auto requester =
        runner->requester_factory ? runner->requester_factory(context, session, runner->stopping.get_token()) : nullptr;
    if (requester) spawn_lumolink_runner(*runner, requester);
}

bool on_lumolink_changed(LumoLinkRunner& runner, LumoLinkCause cause) {
    if (runner.stop.load()) return false;
    if (!lumolink_enabled(runner)) {
        // Only a pushed notice is worth a line, and only the first one; periodic calls would
        // otherwise fill the log.
        if (cause == LumoLinkCause::Pushed && !runner.ignored_logged.exchange(true)) {
            log_info("lumoLinkChanged ignored: lumolink.enabled is off");
        }
        return false;
    }
    if (runner.fetching.load()) return false;
    // Taken only now because lumolink_enabled locks the same non-recursive mutex.
    std::lock_guard lock(runner.fetch_mutex);
    const MonoTime now = runner.clock->now();
    auto& fetch = runner.fetch;
    // Other causes fetch at once, even during a back-off. A periodic call follows the back-off
    // time if one is pending, else the period: after a fetch at 0 s, a call at 299 s is refused
    // and one at 300 s goes through.
    if (cause == LumoLinkCause::Periodic) {
        if (fetch.next_fetch_at) {
            if (now < *fetch.next_fetch_at) return false;
        } else if (fetch.last_fetch_at && now - *fetch.last_fetch_at < kFetchPeriod) {
            return false;
        }
    }
    fetch.last_fetch_at = now;
    return true;
}

void spawn_lumolink_runner(LumoLinkRunner& runner, const std::shared_ptr<LumoLinkRequester>& requester) {
    // Claimed atomically: two calls that both passed the check start one fetch.
    if (runner.fetching.exchange(true)) return;
    auto started = runner.fetches.spawn("lumolink", [&runner, requester] { run_lumolink_runner(runner, requester); });
    // No thread will run to clear the claim, so it is given back here; otherwise no later fetch
    // could start.
    if (!started) runner.fetching.store(false);
}

void run_lumolink_runner(LumoLinkRunner& runner, const std::shared_ptr<LumoLinkRequester>& requester) {
    if (const auto refused = link_folders_refusal(runner)) {
        if (!runner.folder_refusal_logged.exchange(true)) {
            log_error("lumolink: no link process is started: {} ({})", *refused, kRootsVirtualipFolderHint);
        }
        runner.fetching.store(false);
        return;
    }
    // Re-armed, so that folders refused again after a good spell are logged again.
    runner.folder_refusal_logged.store(false);
    const FetchOutcome outcome = fetch_lumolinks(*requester);
    if (runner.stop.load()) {
        // Cut by the stop, or come too late to be applied: nothing to report.
        runner.fetching.store(false);
        return;
    }
    // Not a failure: no back-off is set, and the next periodic fetch comes after the normal 300 s.
    if (std::holds_alternative<NotThereYet>(outcome)) {
        if (!runner.not_there_logged.exchange(true)) {
            log_info("lumolink: the bridge has no /getLumoLinks yet (404) - tried again later");
        }
        log_lumolink_fetch_backoff(runner, false, "");
    } else if (const auto* failure = std::get_if<std::string>(&outcome)) {
        log_warn("lumolink: getLumoLinks failed: {}", *failure);
        log_lumolink_fetch_backoff(runner, true, "getLumoLinks failed");
    } else {
        runner.not_there_logged.store(false);
        {
            std::lock_guard lock(runner.requester_mutex);
            // Stored before the worker is started, so its first tick already finds a requester.
            runner.requester_slot = requester;
        }
        const bool back_off = apply_fetched(runner, std::get<LumoLinks>(outcome));
        log_lumolink_fetch_backoff(runner, back_off, "a wanted network has no carrier online");
        if (runner.run_links && !runner.stop.load()) ensure_worker(runner);
    }
    // Released last, so the next fetch cannot apply its answer while this one is still being
    // applied.
    runner.fetching.store(false);
}

// Besides logging, this sets when the next fetch is due.
void log_lumolink_fetch_backoff(LumoLinkRunner& runner, bool back_off, std::string_view reason) {
    std::lock_guard lock(runner.fetch_mutex);
    auto& fetch = runner.fetch;
    if (back_off) {
        // A pending time marks a running streak; without one the old count is ignored. In a row, n
        // is 0, 1, 2, 3, 4 and the delays are 15, 30, 60, 300 and 300 s, the index being held at
        // 3.
        const std::uint32_t n = fetch.next_fetch_at ? fetch.failures : 0;
        const auto delay = kFetchBackoff[std::min<std::size_t>(n, std::size(kFetchBackoff) - 1)];
        fetch.next_fetch_at = runner.clock->now() + delay;
        fetch.failures = n + 1;
        if (n == 0) {
            log_info("lumolink: {} - fetching again in {} s (backing off to 5 min)", reason, delay.count());
        }
        return;
    }
    if (fetch.next_fetch_at) {
        fetch.next_fetch_at.reset();
        log_info("lumolink: every wanted network is carried - back to the 5-min fetch");
    }
}

void run_lumolink_worker(LumoLinkRunner& runner) {
    std::filesystem::path runtime_dir;
    {
        std::lock_guard lock(runner.link_state.mutex);
        runtime_dir = runner.link_state.state.settings.runtime_dir;
    }
    // Runs at each worker start, before the first tick, and outside the link state's lock.
    stop_stale_link_processes(runtime_dir);
    log_info("lumolink: link runner started");
    while (!runner.stop.load()) {
        if (!lumolink_enabled(runner)) {
            {
                std::lock_guard lock(runner.link_state.mutex);
                stop_all_links(runner.link_state.state, "lumolink.enabled is off");
            }
            log_info("lumolink: lumolink.enabled is off - every link stopped");
            // Ends the thread, not the runner: once the switch is on again, the next readable
            // answer starts a worker through ensure_worker.
            return;
        }
        std::shared_ptr<LumoLinkRequester> requester;
        {
            std::lock_guard lock(runner.requester_mutex);
            // The copy keeps the requester alive through the tick even if a fetch replaces the
            // slot meanwhile.
            requester = runner.requester_slot;
        }
        run_lumolink_links(runner.link_state, requester);
        // Only back-off retries start here. on_lumolink_changed comes last because a true result
        // already records the fetch as begun.
        if (requester && backoff_pending(runner) && on_lumolink_changed(runner, LumoLinkCause::Periodic)) {
            spawn_lumolink_runner(runner, requester);
        }
        if (!pause_worker(runner)) return;
    }
}

void stop_lumolink_runner(LumoLinkRunner& runner) {
    {
        std::lock_guard lock(runner.stop_mutex);
        runner.stop.store(true);
    }
    runner.stop_wake.notify_all();
    runner.stopping.request_stop();
    std::jthread worker;
    {
        std::lock_guard lock(runner.worker_mutex);
        // Moved out so that the join runs without worker_mutex, which a fetch may need in
        // ensure_worker. A second call finds an empty handle and skips the join.
        worker = std::move(runner.worker);
    }
    if (worker.joinable()) worker.join();
    // Joined after the worker, since a tick can still spawn a fetch.
    runner.fetches.stop_and_join();
    std::lock_guard lock(runner.link_state.mutex);
    // With the worker and the fetches joined, no tick can start a process behind this loop.
    // Resetting each child leaves nothing to stop on a repeated call.
    for (auto& [key, process] : runner.link_state.state.processes) {
        if (process.child) {
            process.child->stop();
            process.child.reset();
        }
    }
}

}  // namespace telvoro
