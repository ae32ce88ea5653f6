/*
 * Maintains two small files in the state directory: live.json, which says whether the device is in
 * use, and heartbeat.txt, a bare millisecond timestamp. The memory between cycles lies with the
 * caller (LiveFileState, HeartbeatState), and the clocks are passed in, so nothing here reads the
 * time itself. Intervals for live.json come from the monotonic clock, so a wall clock set back or
 * forward cannot distort them. heartbeat_due only answers; write_heartbeat is what moves the
 * attempt time on.
 */
#include "core/live_file.h"

#include <limits>
#include <system_error>

#include "base/text.h"
#include "core/log.h"
#include "core/status_file.h"

namespace telvoro {

namespace fs = std::filesystem;
using std::chrono::steady_clock;

namespace {

std::uint64_t whole_seconds_since(steady_clock::time_point from, steady_clock::time_point to) {
    // A negative difference would become a huge number in the unsigned cast. Part seconds are
    // dropped: 59.9 s gives 59.
    if (to <= from) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(to - from).count());
}

}  // namespace

OrderedJson to_json(const LiveFile& f) {
    OrderedJson j = OrderedJson::object();
    j["updated"] = f.updated;
    j["live"] = f.live;
    j["vipd_clients"] = f.vipd_clients;
    j["agentic_sessions"] = f.agentic_sessions;
    j["ssh_sessions"] = f.ssh_sessions;
    j["idle_for_s"] = f.idle_for_s;
    if (f.pending) j["pending"] = *f.pending;
    if (f.vipd_pid) j["vipd_pid"] = *f.vipd_pid;
    return j;
}

fs::path live_file_path(const fs::path& state_dir) { return state_dir / "live.json"; }

bool write_live_file(const fs::path& state_dir, LiveFileState& state, const LiveCounts& counts, std::uint64_t now,
                     steady_clock::time_point mono) {
    // Saturating, so that huge counts cannot wrap round to 0 and pass for an idle device.
    const std::uint64_t sum =
        saturating_add(saturating_add(counts.vipd_clients, counts.agentic_sessions), counts.ssh_sessions);
    const bool live = sum != 0;

    std::uint64_t idle_for_s = 0;
    if (live) {
        state.idle_since.reset();
    } else {
        // Set on the first idle cycle only and kept until a live one clears it: idle since 100 s
        // and now at 145 s gives 45.
        if (!state.idle_since) state.idle_since = mono;
        idle_for_s = whole_seconds_since(*state.idle_since, mono);
    }

    // A new idle_for_s or vipd_pid alone does not count as a change; otherwise the growing idle
    // time would force a write nearly every cycle.
    const bool unchanged = state.written_at && mono - *state.written_at < kLiveRewriteAfter &&
                           sum == state.written_sum && live == state.written_live &&
                           counts.pending == state.written_pending;
    if (unchanged) return false;

    LiveFile file{.updated = now,
                  .live = live,
                  .vipd_clients = counts.vipd_clients,
                  .agentic_sessions = counts.agentic_sessions,
                  .ssh_sessions = counts.ssh_sessions,
                  .idle_for_s = idle_for_s,
                  .pending = counts.pending,
                  .vipd_pid = counts.vipd_pid};
    if (!replace_state_file(live_file_path(state_dir), to_compact_json(to_json(file)), SyncWrite::no)) {
        return false;  // nothing remembered: the next cycle tries again
    }
    state.written_at = mono;
    state.written_sum = sum;
    state.written_live = live;
    state.written_pending = counts.pending;
    return true;
}

void remove_live_file(const fs::path& state_dir) {
    std::error_code ec;
    fs::remove(live_file_path(state_dir), ec);
}

bool heartbeat_due(const HeartbeatState& state, bool device_id_known, std::uint64_t now) {
    if (!device_id_known) return false;
    // After an attempt at 1000, 1059 is not yet due and 1060 is. The order of the tests below
    // matters, as the unsigned difference would wrap if now were the smaller.
    if (!state.last_attempt) return true;
    // A clock that went back counts as no time passed.
    return now > *state.last_attempt && now - *state.last_attempt > 59;
}

std::string heartbeat_text(std::chrono::system_clock::time_point now) {
    auto since_epoch = now.time_since_epoch();
    if (since_epoch.count() < 0) return "0";
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
}

void write_heartbeat(const fs::path& state_dir, HeartbeatState& state, std::chrono::system_clock::time_point now) {
    auto written = replace_state_file(state_dir / "heartbeat.txt", heartbeat_text(now), SyncWrite::no);
    if (!written && !state.failing) log_warn("heartbeat.txt not written: {}", written.error().message);
    // A success clears the flag, so the next failure is logged again.
    state.failing = !written;
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    // Moved on after a failure too, so a failing write is retried at the heartbeat's pace, not
    // every cycle.
    state.last_attempt = seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

}  // namespace telvoro
