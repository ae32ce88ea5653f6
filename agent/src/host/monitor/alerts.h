#pragma once
// Monitor alerts: the processor busy for long (cpu_busy), memory nearly full for
// long (memory_pressure) and a volume running out of space (disk_space, one per
// volume). Firing alerts survive a restart in monitor_alerts.json.

#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "host/monitor/hourly.h"

namespace telvoro {

struct AlertSample {
    std::uint64_t at = 0;
    float cpu_pct = 0;
    float mem_pct = 0;  // memory in use x 100 / total, 0 when the total is 0
};

struct Firing {
    std::uint64_t since = 0;
    float value = 0;  // as measured, not rounded
    bool operator==(const Firing&) const = default;
};

// By alert key: the rule name, or "disk_space:" and the mount point.
using FiringMap = std::map<std::string, Firing>;

// The monitor's alert state (part of the monitor state).
struct MonitorAlerts {
    std::deque<AlertSample> ring;  // time order, the last kAlertRingSeconds
    std::optional<std::filesystem::path> alerts_file;
    FiringMap firing;
    std::map<std::string, float> low_volumes;  // mount point to free share, found low last check
    bool alert_flag = false;                   // raised by a transition, taken by the push scheduling
};

inline constexpr std::uint64_t kAlertRingSeconds = 1020;

std::filesystem::path monitor_alerts_path(const std::filesystem::path& state_dir);

// The state as the run loop builds it: the file's firing map, empty ring and set.
MonitorAlerts new_monitor_alerts(const std::filesystem::path& state_dir);

// The samples of the last `window` seconds, or none when the ring does not
// reach back far enough (its oldest sample is younger than window - 15 s).
std::optional<std::vector<AlertSample>> window_samples(const std::deque<AlertSample>& ring,
                                                       std::uint64_t now, std::uint64_t window);

// `value` rounded to one decimal, half away from zero.
AlertEvent new_alert_event(std::string_view rule, std::string_view state,
                           const std::optional<std::string>& volume, std::uint64_t at, float value,
                           float threshold);
AlertEvent fire_alert(MonitorAlerts& alerts, std::string_view rule, const std::optional<std::string>& volume,
                      std::uint64_t at, float value, float threshold);
AlertEvent clear_alert(MonitorAlerts& alerts, std::string_view rule, const std::optional<std::string>& volume,
                       std::uint64_t at, float value, float threshold);

// Writes the whole firing map; nothing without an alerts file; errors ignored.
void save_firing_alerts(const MonitorAlerts& alerts);
// The file's firing map; empty when it is missing or unusable.
FiringMap read_firing_alerts(const std::filesystem::path& path);

// "device monitor: cpu_busy firing (93.4 %, threshold 90 %)".
std::string alert_log_line(const AlertEvent& event);
// Logs each event, appends them to the hour's alerts and raises the alert flag.
void log_and_record_alerts(MonitorAlerts& alerts, HourSums* hour, std::span<const AlertEvent> events);

// Firing disk_space keys, in key order, whose volume is not among `listed`.
std::vector<std::string> gone_volume_alerts(const FiringMap& firing, std::span<const HourVolume> listed);

// Adds a sample to the ring (emptied first when the clock went back), drops old ones.
void add_alert_sample(MonitorAlerts& alerts, const AlertSample& sample);

// The rules alone: transitions made in the map, events returned in order.
std::vector<AlertEvent> apply_cpu_memory_rules(MonitorAlerts& alerts, std::uint64_t now);
std::vector<AlertEvent> apply_volume_rules(MonitorAlerts& alerts, std::span<const HourVolume> listed,
                                           std::uint64_t now);

// What a sample and a volume check do: the rules, then on any event one save
// of the firing map and the events logged and recorded in the hour.
void check_sample_alerts(MonitorAlerts& alerts, HourSums* hour, const AlertSample& sample);
void check_volume_alerts(MonitorAlerts& alerts, HourSums* hour, std::span<const HourVolume> listed,
                         std::uint64_t now);

}  // namespace telvoro
