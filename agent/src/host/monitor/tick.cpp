/*
 * Runs the monitor's periodic work from one tick function, which compares the given time with
 * stamps kept in the state. A due sample goes into the running hour's sums, and the first sample
 * of another hour writes the old sums to the state folder before new ones start. The push reads
 * those stored hours back and adds the unfinished one. Statistics and pushes are sent on threads,
 * and an atomic running flag for each keeps a second from starting meanwhile. The state has to
 * come from new_monitor_state, since sampling uses the reader made there.
 */
#include "host/monitor/tick.h"

#include <unistd.h>

#include <ctime>

#include "base/text.h"
#include "core/journal.h"
#include "host/monitor/snapshot.h"
#include "platform/uptime.h"

namespace telvoro {

namespace {

constexpr std::int64_t kSampleEvery = 10;
constexpr std::int64_t kVolumeCheckEvery = 60;
constexpr std::int64_t kStatsEvery = 60;
// Seconds until the next attempt after a push was tried, unless a success sets a later plan.
constexpr std::int64_t kPushRetry = 900;

// Seconds since `last`; a clock that went back makes it due at once rather
// than holding the monitor still until the clock catches up again.
bool due(std::int64_t now, std::int64_t last, std::int64_t period) { return now < last || now - last >= period; }

// Rounds down to a full hour of Unix time: 7300 gives 7300 - 100 = 7200.
std::uint64_t hour_start(std::uint64_t now) { return now - now % 3600; }

std::uint64_t unsigned_now(std::int64_t now) { return saturating_cast<std::uint64_t>(now); }

// Reads the volumes anew at each call, so the hour's close, the volume check and the push each see
// the usage of their own moment.
std::vector<platform::VolumeInfo> fresh_volumes(const MonitorState& state) {
    return platform::read_volumes(state.reader->sources());
}

// The refreshes come first because processor usage and the network deltas cover the time between
// two refreshes. Calling this twice in a row would split that time over two samples.
HourSample gather_sample(MonitorState& state, std::int64_t now) {
    platform::SystemReader& reader = *state.reader;
    reader.refresh_cpu();
    reader.refresh_memory();
    reader.refresh_networks();
    const platform::MemoryInfo& memory = reader.memory();
    const platform::LoadAverage load = platform::read_load_average(reader.sources());
    HourSample sample;
    sample.cpu_pct = reader.cpu_usage();
    // Availability above the total counts as nothing used, so the difference cannot pass below
    // zero. With a total of 8000 and 3000 available, 5000 is used.
    sample.mem_used = memory.available > memory.total ? 0 : memory.total - memory.available;
    sample.mem_total = memory.total;
    sample.load1 = load[0];
    sample.load5 = load[1];
    sample.load15 = load[2];
    sample.swap_used = memory.swap_free > memory.swap_total ? 0 : memory.swap_total - memory.swap_free;
    sample.swap_total = memory.swap_total;
    sample.uptime_s = platform::uptime_seconds(unsigned_now(now), reader.sources().root);
    for (const auto& iface : reader.networks()) {
        if (is_loopback_interface(iface.name)) continue;
        sample.net_rx = saturating_add(sample.net_rx, iface.rx_delta);
        sample.net_tx = saturating_add(sample.net_tx, iface.tx_delta);
    }
    return sample;
}

// The finished hour goes to the file before the new hour's sums start.
void roll_hour_if_new(MonitorState& state, std::uint64_t current_hour) {
    // Compares for inequality, so a clock set back into an earlier hour closes the running sums as
    // well.
    if (state.hour && state.hour->hour != current_hour) {
        const float disk = max_volume_used_pct(std::span<const platform::VolumeInfo>(fresh_volumes(state)));
        store_hour_entry(state.state_dir, finish_hour_entry(*state.hour, disk));
        state.hour.reset();
    }
    // Covers both the first sample after start and the hour just closed above. On return
    // state.hour is set, which take_sample relies on.
    if (!state.hour) state.hour = new_hour_sums(current_hour);
}

void take_sample(MonitorState& state, std::int64_t now) {
    state.last_sample_at = now;
    const HourSample sample = gather_sample(state, now);
    const std::uint64_t at = unsigned_now(now);
    // Must run before the sample is added, or the first sample of a new hour would be counted in
    // the old one.
    roll_hour_if_new(state, hour_start(at));
    add_hour_sample(*state.hour, sample);
    // A memory total of zero gives 0 percent instead of a division by zero; 3000 used of 4000
    // gives 75.
    const double mem_pct = sample.mem_total == 0
                               ? 0.0
                               : static_cast<double>(sample.mem_used) * 100.0 / static_cast<double>(sample.mem_total);
    check_sample_alerts(state.alerts, &*state.hour, AlertSample{at, sample.cpu_pct, saturating_cast<float>(mem_pct)});
}

// Runs only on a tick that has just sampled, so the period is rounded up to a sample: with samples
// 11 seconds apart, the check comes after 66 seconds, not 60.
void check_volumes(MonitorState& state, std::int64_t now) {
    state.last_volume_check_at = now;
    const auto volumes = fresh_volumes(state);
    const auto listed = list_hour_volumes(volumes);
    if (state.hour) merge_hour_volumes(*state.hour, listed);
    check_volume_alerts(state.alerts, state.hour ? &*state.hour : nullptr, listed, unsigned_now(now));
}

void hand_over_lumostats(MonitorState& state, std::int64_t now) {
    if (now < state.next_stats_at || state.lumostats->running.load()) return;
    // Set before the summaries are asked for, so an empty answer also waits a full period.
    state.next_stats_at = now + kStatsEvery;
    const MonitorNeighbours& n = state.neighbours;
    if (!n.take_lumostats_summaries) return;
    std::vector<Json> summaries = n.take_lumostats_summaries(now);
    if (summaries.empty()) return;
    // Set before the thread starts, because the thread clears it at its end. Set afterwards, it
    // could overwrite the clearing of a quick thread and stop later hand-overs.
    state.lumostats->running.store(true);
    // The thread gets its own copy of the summaries, so the originals are still here to give back
    // if the start fails. The shared flags stay alive as long as the thread holds them.
    auto started = state.threads->spawn(
        "lumo-stats", [layout = state.layout, summaries, flags = state.lumostats, report = n.report_lumostats] {
            if (report) report(layout, summaries, *flags);
            flags->running.store(false);
        });
    if (started) return;
    state.lumostats->running.store(false);
    if (n.count_lumostats_once) n.count_lumostats_once(std::move(summaries));
}

// Collects the stored hours after the sent-until mark and the running hour so far. The running
// hour is not reset here, so it keeps collecting samples until roll_hour_if_new closes it.
std::optional<MonitorReport> prepare_push(MonitorState& state, std::int64_t now) {
    MonitorReport report;
    const Ring ring = read_monitor_hours(state.state_dir);
    report.hours = hours_after(ring.hours, read_monitor_sent_until(state.state_dir));
    if (state.hour && state.hour->samples > 0) {
        const float disk = max_volume_used_pct(std::span<const platform::VolumeInfo>(fresh_volumes(state)));
        report.current = finish_hour_entry(*state.hour, disk);
    }
    // An empty result makes schedule_push start nothing; its next try is already set by then.
    if (report.hours.empty() && !report.current) return std::nullopt;
    report.layout = state.layout;
    report.restarts = summarize_restart_journal(read_journal(state.state_dir), unsigned_now(now));
    report.state_dir = state.state_dir;
    report.flags = state.push;
    return report;
}

void schedule_push(MonitorState& state, ConnectionStateKind kind, std::int64_t now) {
    const bool connected = kind == ConnectionStateKind::Registering || kind == ConnectionStateKind::Active ||
                           kind == ConnectionStateKind::Offline;
    // Returns before the success and alert flags are taken, so both wait for a tick that is
    // connected and has no push running.
    if (!connected || state.push->running.load()) return;
    // The exchange takes a success once; later ticks keep the time computed from it.
    if (state.push->succeeded.exchange(false)) {
        // Plans the next push 60 to 299 seconds into the next hour, when the current one can be
        // finished. At 7300 with pid 500 that is 7200 + 3660 + 20 = 10880.
        state.next_push_at = static_cast<std::int64_t>(hour_start(unsigned_now(now))) + 3660 + state.pid % 240;
    }
    // A raised alert is taken here and sends the push ahead of its planned time.
    const bool alert = std::exchange(state.alerts.alert_flag, false);
    if (now < state.next_push_at && !alert) return;
    // Set before the report is built, so an empty report or a failed start also waits 15 minutes.
    // A success replaces this on a later tick.
    state.next_push_at = now + kPushRetry;
    auto report = prepare_push(state, now);
    if (!report) return;
    state.push->running.store(true);
    const auto started = state.start_push ? state.start_push(std::move(*report))
                                          : start_monitor_report(*state.threads, std::move(*report));
    if (!started) state.push->running.store(false);
}

void run_hourly_automation(MonitorState& state, ConnectionStateKind kind, std::int64_t now) {
    // Narrower than the push's condition: while registering, a push may go out but no automation
    // runs.
    if (kind != ConnectionStateKind::Active && kind != ConnectionStateKind::Offline) return;
    const MonitorNeighbours& n = state.neighbours;
    const std::int64_t offset = n.local_utc_offset ? n.local_utc_offset(now) : c_library_utc_offset(now);
    run_smart_automation_hour(state.smart_automation, local_hour_number(now, offset), now, n.smart_automation);
    if (n.tick_automation_scheduler) n.tick_automation_scheduler();
}

std::vector<ConnectionEvent> supervisor_refusals(const MonitorState& state) {
    std::vector<ConnectionEvent> events;
    if (!state.neighbours.take_supervisor_reports) return events;
    // Taking the reports removes them from the supervisor's list, so those with only a text end
    // here without an event.
    for (auto& report : state.neighbours.take_supervisor_reports()) {
        if (report.refusal) events.push_back(ConnectionEvent::failed(*report.refusal));
    }
    return events;
}

}  // namespace

std::int64_t first_monitor_push_at(const std::optional<RestartSummary>& restarts, std::int64_t now,
                                   std::uint32_t pid) {
    const bool troubled = restarts && (restarts->lastReason == StartReason::crash ||
                                       restarts->lastReason == StartReason::watchdog || restarts->last1h >= 2);
    // The pid spreads ordinary starts over 120 to 299 seconds: pid 1000 gives 120 + 100 = 220. A
    // troubled start waits 20 seconds whatever its pid.
    return troubled ? now + 20 : now + 120 + pid % 180;
}

MonitorState new_monitor_state(MonitorStateStart start, platform::SysinfoSources sources) {
    MonitorState state;
    // Copied, not moved, because the next line still reads the state folder from it.
    state.layout = start.layout;
    state.state_dir = start.layout.state_dir;
    state.smart_automation.last_hour = start.last_hour;
    state.smart_automation.script_dir = std::move(start.script_dir);
    state.smart_automation.log_dir = state.state_dir;
    state.smart_automation.program = std::move(start.program);
    state.smart_automation.v1_projects_dir = std::move(start.v1_projects_dir);
    state.smart_automation.as_root = ::geteuid() == 0;
    state.alerts = new_monitor_alerts(state.state_dir);
    state.reader = std::make_unique<platform::SystemReader>(std::move(sources));
    // The first sample's usage and byte counts then cover the time since now.
    state.reader->refresh_cpu();
    state.reader->refresh_networks();
    state.next_push_at = start.next_push_at;
    state.neighbours = std::move(start.neighbours);
    state.pid = static_cast<std::uint32_t>(::getpid());
    // The sample and volume stamps are still 0, so the first tick does both at once.
    return state;
}

// Sampling and volume checks come before the push, so an alert flag they leave set can send a push
// in the same tick. The volume check sits inside the sample's branch because it merges into the
// hour which that sample has set up.
std::vector<ConnectionEvent> run_monitor_tick(MonitorState& state, const MonitorTickInputs& inputs,
                                              std::int64_t now) {
    if (due(now, state.last_sample_at, kSampleEvery)) {
        take_sample(state, now);
        if (due(now, state.last_volume_check_at, kVolumeCheckEvery)) check_volumes(state, now);
    }
    hand_over_lumostats(state, now);
    schedule_push(state, inputs.state, now);
    run_hourly_automation(state, inputs.state, now);
    return supervisor_refusals(state);
}

std::int64_t local_hour_number(std::int64_t now, std::int64_t utc_offset) {
    const std::int64_t local = now + utc_offset;
    std::int64_t hour = local / 3600;
    // Division rounds toward zero, so a negative time with a remainder needs one less. For now
    // 1800 and offset -3600, -1800 / 3600 gives 0 and this makes it -1.
    if (local % 3600 != 0 && local < 0) --hour;
    return hour;
}

std::int64_t c_library_utc_offset(std::int64_t now) {
    const std::time_t t = static_cast<std::time_t>(now);
    std::tm local{};
    // A time the library cannot convert is treated as UTC.
    if (::localtime_r(&t, &local) == nullptr) return 0;
    return local.tm_gmtoff;
}

}  // namespace telvoro
