/*
 * Sends the monitor's hours to the service on a background thread and remembers how far it got.
 * start_monitor_report hands the report to a thread, where report_device_monitor builds and posts
 * the body. Success records the newest hour sent, which read_monitor_sent_until returns later;
 * failure logs a warning at a limited rate. The flags carry the outcome back, and running is
 * cleared last.
 */
#include "host/monitor/push.h"

#include <algorithm>
#include <string>

#include "base/files.h"
#include "core/log.h"
#include "service/device_self.h"

namespace telvoro {

namespace fs = std::filesystem;

namespace {

Json restarts_value(const RestartSummary& summary) {
    Json out = Json::object();
    out["last1h"] = summary.last1h;
    out["last24h"] = summary.last24h;
    out["lastReason"] = std::string(start_reason_name(summary.lastReason));
    out["lastStartAt"] = summary.lastStartAt;
    if (summary.watchdogGiveUpAt) out["watchdogGiveUpAt"] = *summary.watchdogGiveUpAt;
    return out;
}

Result<Json> send(const MonitorReport& report, const MonitorPushDeps& deps) {
    // Either step can be replaced through the dependencies; an empty function selects the real
    // one.
    auto context = deps.load_context ? deps.load_context(report.layout) : load_config_and_identity(report.layout);
    if (!context) return std::unexpected(context.error());
    const Json body = monitor_put_body(*context, report);
    return deps.post ? deps.post(*context, body) : post_device_self(*context, body);
}

// Confirms the newest hour sent; a failure only means the hours go again.
void record_sent_until(const MonitorReport& report) {
    // Without finished hours the stored mark stays as it is; writing 0 would make all hours count
    // as unsent. The running hour in report.current is never confirmed.
    if (report.hours.empty()) return;
    std::uint64_t until = 0;
    for (const auto& entry : report.hours) until = std::max(until, entry.hour);
    (void)replace_file_via_tmp(monitor_sent_path(report.state_dir), to_wire_json(Json{{"until", until}}));
}

void warn_at_most_hourly(MonitorPushFlags& flags, const Error& error, const Clock& clock) {
    const std::int64_t now = clock.now_unix();
    // A clock set back gives 0 and not a negative age, so warnings wait until it has passed the
    // last one by the full interval.
    const std::int64_t since = std::max<std::int64_t>(0, now - flags.warned_at.load());
    if (since >= kMonitorPushWarnEvery) {
        flags.warned_at.store(now);
        log_warn("device monitor not reported ({}); trying again every 15 min", error.message);
    }
}

}  // namespace

fs::path monitor_sent_path(const fs::path& state_dir) { return state_dir / "monitor_sent.json"; }

std::uint64_t read_monitor_sent_until(const fs::path& state_dir) {
    const auto text = read_file(monitor_sent_path(state_dir));
    if (!text) return 0;
    auto parsed = parse_json(*text);
    if (!parsed || !parsed->is_object()) return 0;
    auto until = parsed->find("until");
    if (until == parsed->end() || !until->is_number_unsigned()) return 0;
    return until->get<std::uint64_t>();
}

Json monitor_put_body(const DeviceContext& context, const MonitorReport& report) {
    Json body = Json::object();
    body["action"] = "monitor_put";
    body["deviceid"] = context.device_id;
    body["useruuid"] = context.user_id;
    Json hours = Json::array();
    for (const auto& entry : report.hours) hours.push_back(hour_entry_value(entry));
    body["hours"] = std::move(hours);
    // Without a running hour the key is still sent, as null, whereas restarts is left out when
    // absent.
    body["current"] = report.current ? hour_entry_value(*report.current) : Json(nullptr);
    if (report.restarts) body["restarts"] = restarts_value(*report.restarts);
    return body;
}

void report_device_monitor(const MonitorReport& report, const MonitorPushDeps& deps) {
    const Clock& clock = deps.clock != nullptr ? *deps.clock : real_clock();
    MonitorPushFlags unshared;
    // A report without shared flags uses local ones, so its rate limit does not reach beyond this
    // call.
    MonitorPushFlags& flags = report.flags ? *report.flags : unshared;
    if (auto sent = send(report, deps)) {
        record_sent_until(report);
        flags.succeeded.store(true);
    } else {
        warn_at_most_hourly(flags, sent.error(), clock);
    }
    // Cleared after the mark is written and the outcome stored, so whoever sees it false finds
    // both complete.
    flags.running.store(false);
}

Status start_monitor_report(ThreadSet& threads, MonitorReport report, MonitorPushDeps deps) {
    // The thread owns its report and dependencies, but deps.clock is a plain pointer and must
    // outlive the thread.
    return threads.spawn("monitor-report", [report = std::move(report), deps = std::move(deps)] {
        report_device_monitor(report, deps);
    });
}

}  // namespace telvoro
