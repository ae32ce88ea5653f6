// The run loop's stop: workers ended in order, the daemon handed over or
// stopped, the state files closed, then a plain exit or a restart.

#include <mutex>
#include <system_error>

#include "app/run_agent.h"
#include "base/files.h"
#include "base/text.h"
#include "core/journal.h"
#include "core/log.h"

namespace telvoro {

bool take_vipd_handover(const std::filesystem::path& state_dir, std::int64_t now, std::int64_t window_s) {
    const std::filesystem::path path = state_dir / "vipd-handover";
    bool asked = false;
    if (const auto text = read_file(path)) {
        const auto at = parse_u64_saturating(trim(*text));
        // Only a recent request counts; a stale file is a leftover.
        if (at && *at <= static_cast<std::uint64_t>(INT64_MAX)) {
            asked = now - static_cast<std::int64_t>(*at) < window_s;
        }
    }
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    return asked;
}

int stop_agent(AgentLoopState& loop, const std::optional<std::string>& restart_reason) {
    if (loop.bridge_view) loop.bridge_view->update([](ConnectionView& view) { view.stopping = true; });
    // The start's pass is over before the work it may hand on stops.
    if (loop.start_pass.joinable()) loop.start_pass.join();
    // The automation work ends first: its transfers and programs end with its
    // threads, so neither the bridge nor the host waits on one of them, and
    // nothing starts more of them once the set is stopping. A thread left to
    // end with the last reference to its context would outlive main.
    loop.neighbours.automation->stop_automation_threads(loop.context);
    if (loop.bridge) loop.bridge->join();
    loop.bridge.reset();
    loop.bridge_messages.reset();
    loop.bridge_view.reset();
    loop.notifier.stopping();

    if (loop.host) loop.host->stop();
    loop.host.reset();
    if (loop.whoami) stop_whoami_server(*loop.whoami);
    loop.whoami.reset();

    const std::int64_t now = loop.clock.now_unix();
    const bool handover = take_vipd_handover(loop.layout.state_dir, now, loop.settings.handover_window_s);
    {
        std::lock_guard lock(loop.vipd_slot->mutex);
        loop.vipd_slot->control.reset();
    }
    if (!restart_reason && !handover) {
        loop.neighbours.vipd->stop_vipd_supervisor();
    } else {
        loop.neighbours.vipd->hand_over_vipd();
    }

    remove_live_file(loop.layout.state_dir);
    write_loop_status(loop, false, loop.clock.now_unix());

    if (!restart_reason) {
        loop.neighbours.self_update->at_stop();
        record_agent_exit(loop.layout.state_dir, "stop");
        log_info("telvoro-agent stopped");
        close_install_lock(loop);
        return 0;
    }
    log_info("telvoro-agent restarting: {}", *restart_reason);
    record_agent_exit(loop.layout.state_dir, "update");
    close_install_lock(loop);
    loop.settings.restart ? loop.settings.restart() : restart_in_place();
    return kExitRestarted;
}

}  // namespace telvoro
