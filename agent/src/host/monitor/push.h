#pragma once
// The device monitor push: the stored hours the service has not confirmed, the
// running hour and a summary of recent restarts, as one signed "monitor_put".

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "base/thread_set.h"
#include "core/identity.h"
#include "core/journal.h"
#include "core/layout.h"
#include "host/monitor/hourly.h"

namespace telvoro {

// Shared between the tick and the "monitor-report" thread.
struct MonitorPushFlags {
    std::atomic<bool> running{false};       // a push thread runs; lowered by it last
    std::atomic<bool> succeeded{false};     // raised by a successful push, taken by the tick
    std::atomic<std::int64_t> warned_at{0};  // Unix time of the last failure warning
};

struct MonitorReport {
    InstallLayout layout;
    std::vector<HourEntry> hours;  // later than the last confirmed one, oldest first
    std::optional<HourEntry> current;
    std::optional<RestartSummary> restarts;
    std::filesystem::path state_dir;
    std::shared_ptr<MonitorPushFlags> flags;
};

// What the push reaches outside for; tests replace them.
struct MonitorPushDeps {
    std::function<Result<DeviceContext>(const InstallLayout&)> load_context;  // empty: the install's
    std::function<Result<Json>(const DeviceContext&, const Json&)> post;      // empty: post_device_self
    const Clock* clock = nullptr;                                             // null: the real clock
};

inline constexpr std::int64_t kMonitorPushWarnEvery = 3600;

std::filesystem::path monitor_sent_path(const std::filesystem::path& state_dir);
// The "until" of monitor_sent.json; 0 when missing or unusable.
std::uint64_t read_monitor_sent_until(const std::filesystem::path& state_dir);

// The "monitor_put" body, keys sorted at every level.
Json monitor_put_body(const DeviceContext& context, const MonitorReport& report);

// The body of the "monitor-report" thread. Lowers the running flag last.
void report_device_monitor(const MonitorReport& report, const MonitorPushDeps& deps = {});

// Starts the "monitor-report" thread in `threads` (not waited for); the caller
// has raised the running flag and lowers it again on failure.
Status start_monitor_report(ThreadSet& threads, MonitorReport report, MonitorPushDeps deps = {});

}  // namespace telvoro
