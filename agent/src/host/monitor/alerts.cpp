/*
 * Raises and clears alerts for CPU load, memory use and free disk space, with a separate mark for
 * each direction. Load samples enter a ring, and the rules judge whole time windows of it; disk
 * space is judged from one volume listing to the next. The firing map decides which direction a
 * rule tests, and it is written to a file so that a restart goes on from it. A check that changes
 * something saves the map first, then logs the events and adds them to the hour's sums if there
 * are any.
 */
#include "host/monitor/alerts.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "base/files.h"
#include "base/text.h"
#include "core/log.h"

namespace telvoro {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kCpuBusy = "cpu_busy";
constexpr std::string_view kMemoryPressure = "memory_pressure";
constexpr std::string_view kDiskSpace = "disk_space";
constexpr std::string_view kDiskKeyPrefix = "disk_space:";

// Raise and clear marks lie apart so a figure hovering at one of them does not toggle the alert:
// CPU that fell from 95 to 80 % keeps firing until it stays under 75. The disk marks are shares of
// free space, so they run the other way, raising below 15 and clearing above 18.
constexpr float kCpuRaiseMean = 90;
constexpr float kCpuRaiseEvery = 80;
constexpr float kCpuClear = 75;
constexpr float kMemRaise = 90;
constexpr float kMemClear = 85;
constexpr float kDiskRaise = 15;
constexpr float kDiskClear = 18;

// How far the ring must reach back before a window counts.
constexpr std::uint64_t kWindowSlack = 15;

// The key in the firing map and in the saved file, such as "disk_space:/home" for a volume or
// "cpu_busy" alone. gone_volume_alerts and apply_volume_rules take the mount back out of it by the
// prefix, so the two forms must stay in step.
std::string alert_key(std::string_view rule, const std::optional<std::string>& volume) {
    if (!volume) return std::string(rule);
    return fmt::format("{}:{}", rule, *volume);
}

// Percent still available: 30 of 200 gives 15, which is not yet below the raise mark. The zero
// test keeps the division defined.
float free_share(const HourVolume& volume) {
    if (volume.total == 0) return 0;
    return saturating_cast<float>(static_cast<double>(volume.available) * 100.0 /
                                  static_cast<double>(volume.total));
}

// Raising needs 15 minutes with a mean above 90 and no sample at 80 or less: 85, 95 and 96 give a
// mean of 92 and fire, while a single 79 among them prevents it. Clearing needs only 5 minutes,
// all below 75, and reports the latest sample. Without a full window the state stays as it is.
std::vector<AlertEvent> cpu_rule(MonitorAlerts& alerts, std::uint64_t now) {
    std::vector<AlertEvent> events;
    if (alerts.firing.contains(std::string(kCpuBusy))) {
        auto window = window_samples(alerts.ring, now, 300);
        if (window && std::ranges::all_of(*window, [](const AlertSample& s) { return s.cpu_pct < kCpuClear; })) {
            events.push_back(clear_alert(alerts, kCpuBusy, std::nullopt, now, window->back().cpu_pct, kCpuClear));
        }
        return events;
    }
    auto window = window_samples(alerts.ring, now, 900);
    if (!window) return events;
    double sum = 0;
    for (const auto& s : *window) sum += s.cpu_pct;
    const float mean = saturating_cast<float>(sum / static_cast<double>(window->size()));
    const bool every = std::ranges::all_of(*window, [](const AlertSample& s) { return s.cpu_pct > kCpuRaiseEvery; });
    if (mean > kCpuRaiseMean && every) {
        events.push_back(fire_alert(alerts, kCpuBusy, std::nullopt, now, mean, kCpuRaiseMean));
    }
    return events;
}

// Unlike the CPU rule this one uses no mean: every sample of 10 minutes must be above 90, and the
// largest is reported. A sample that is not a number fails both comparisons, so it neither raises
// nor clears.
std::vector<AlertEvent> memory_rule(MonitorAlerts& alerts, std::uint64_t now) {
    std::vector<AlertEvent> events;
    if (alerts.firing.contains(std::string(kMemoryPressure))) {
        auto window = window_samples(alerts.ring, now, 300);
        if (window && std::ranges::all_of(*window, [](const AlertSample& s) { return s.mem_pct < kMemClear; })) {
            events.push_back(
                clear_alert(alerts, kMemoryPressure, std::nullopt, now, window->back().mem_pct, kMemClear));
        }
        return events;
    }
    auto window = window_samples(alerts.ring, now, 600);
    if (!window || !std::ranges::all_of(*window, [](const AlertSample& s) { return s.mem_pct > kMemRaise; })) {
        return events;
    }
    float largest = window->front().mem_pct;
    for (const auto& s : *window) largest = std::max(largest, s.mem_pct);
    events.push_back(fire_alert(alerts, kMemoryPressure, std::nullopt, now, largest, kMemRaise));
    return events;
}

void save_and_record(MonitorAlerts& alerts, HourSums* hour, const std::vector<AlertEvent>& events) {
    if (events.empty()) return;
    save_firing_alerts(alerts);
    log_and_record_alerts(alerts, hour, events);
}

}  // namespace

fs::path monitor_alerts_path(const fs::path& state_dir) { return state_dir / "monitor_alerts.json"; }

MonitorAlerts new_monitor_alerts(const fs::path& state_dir) {
    MonitorAlerts alerts;
    alerts.alerts_file = monitor_alerts_path(state_dir);
    alerts.firing = read_firing_alerts(*alerts.alerts_file);
    return alerts;
}

// Gives the samples of the last `window` seconds, or none when the ring does not reach back far
// enough. At now 1000 with a window of 300, the oldest sample must be from 715 or earlier, and
// those from 700 on are returned. The front is taken as the oldest, which add_alert_sample
// ensures.
std::optional<std::vector<AlertSample>> window_samples(const std::deque<AlertSample>& ring, std::uint64_t now,
                                                       std::uint64_t window) {
    if (ring.empty()) return std::nullopt;
    // Compared without subtracting, so no value can wrap.
    if (ring.front().at + window > now + kWindowSlack) return std::nullopt;
    // A window longer than `now` starts at 0, as the unsigned difference would wrap.
    const std::uint64_t from = window > now ? 0 : now - window;
    std::vector<AlertSample> out;
    for (const auto& sample : ring) {
        if (sample.at >= from) out.push_back(sample);
    }
    if (out.empty()) return std::nullopt;
    return out;
}

AlertEvent new_alert_event(std::string_view rule, std::string_view state, const std::optional<std::string>& volume,
                           std::uint64_t at, float value, float threshold) {
    // The event carries one decimal, 92.34 becoming 92.3; the rules have already compared the
    // unrounded value.
    const float rounded = std::round(value * 10.0f) / 10.0f;
    return AlertEvent{std::string(rule), std::string(state), at, rounded, threshold, volume};
}

AlertEvent fire_alert(MonitorAlerts& alerts, std::string_view rule, const std::optional<std::string>& volume,
                      std::uint64_t at, float value, float threshold) {
    // This overwrites an existing entry, so the rules look in the map first; firing again would
    // lose the time the alert began.
    alerts.firing[alert_key(rule, volume)] = Firing{at, value};
    return new_alert_event(rule, "firing", volume, at, value, threshold);
}

AlertEvent clear_alert(MonitorAlerts& alerts, std::string_view rule, const std::optional<std::string>& volume,
                       std::uint64_t at, float value, float threshold) {
    alerts.firing.erase(alert_key(rule, volume));
    return new_alert_event(rule, "cleared", volume, at, value, threshold);
}

// Writes the whole map each time, so cleared alerts vanish from the file. Without a path the
// alerts live in memory only.
void save_firing_alerts(const MonitorAlerts& alerts) {
    if (!alerts.alerts_file) return;
    OrderedJson firing = OrderedJson::object();
    for (const auto& [key, entry] : alerts.firing) {
        OrderedJson item = OrderedJson::object();
        item["since"] = entry.since;
        item["value"] = json_f32_shortest(entry.value);
        firing[key] = std::move(item);
    }
    OrderedJson out = OrderedJson::object();
    out["firing"] = std::move(firing);
    (void)replace_file_via_tmp(*alerts.alerts_file, to_compact_json(out));
}

// All or nothing: a missing file, a repeated key or one malformed entry gives an empty map rather
// than part of one. A condition that still holds then has to meet its raise rule again and is
// reported as new.
FiringMap read_firing_alerts(const fs::path& path) {
    const auto text = read_file(path);
    if (!text) return {};
    auto parsed = parse_json(*text, JsonReadOptions{.reject_duplicate_keys = true});
    if (!parsed || !parsed->is_object()) return {};
    auto firing = parsed->find("firing");
    if (firing == parsed->end() || !firing->is_object()) return {};
    FiringMap out;
    for (const auto& [key, entry] : firing->items()) {
        if (!entry.is_object()) return {};
        auto since = entry.find("since");
        auto value = entry.find("value");
        // A negative or fractional time is refused here, so the unsigned read below is exact.
        if (since == entry.end() || !since->is_number_unsigned() || value == entry.end()) return {};
        float figure = 0;
        if (value->is_null()) {
            figure = std::numeric_limits<float>::quiet_NaN();  // written for a value that was not a number
        } else if (value->is_number()) {
            figure = saturating_cast<float>(value->get<double>());
        } else {
            return {};
        }
        out.emplace(key, Firing{since->get<std::uint64_t>(), figure});
    }
    return out;
}

std::string alert_log_line(const AlertEvent& event) {
    const std::string on = event.volume ? fmt::format(" on {}", *event.volume) : std::string();
    return fmt::format("device monitor: {} {}{} ({} %, threshold {} %)", event.rule, event.state, on, event.value,
                       event.threshold);
}

void log_and_record_alerts(MonitorAlerts& alerts, HourSums* hour, std::span<const AlertEvent> events) {
    for (const auto& event : events) {
        log_info(alert_log_line(event));
        if (hour != nullptr) hour->alerts.push_back(event);
    }
    // Set even when there is no hour to record into.
    if (!events.empty()) alerts.alert_flag = true;
}

// Finds firing disk alerts whose mount is no longer listed. It returns copies of the keys because
// the caller erases from the same map while going through them.
std::vector<std::string> gone_volume_alerts(const FiringMap& firing, std::span<const HourVolume> listed) {
    std::vector<std::string> gone;
    for (const auto& [key, entry] : firing) {
        if (!key.starts_with(kDiskKeyPrefix)) continue;
        const std::string_view mount = std::string_view(key).substr(kDiskKeyPrefix.size());
        const bool present = std::ranges::any_of(listed, [&](const HourVolume& v) { return v.mount == mount; });
        if (!present) gone.push_back(key);
    }
    return gone;
}

// A sample older than the last one means the clock went back; the ring is emptied because its
// times must not decrease. Trimming stops at the latest at the sample just added. The ring must
// keep at least 885 seconds, or the 900 second CPU window would never count.
void add_alert_sample(MonitorAlerts& alerts, const AlertSample& sample) {
    if (!alerts.ring.empty() && alerts.ring.back().at > sample.at) alerts.ring.clear();
    alerts.ring.push_back(sample);
    while (alerts.ring.front().at + kAlertRingSeconds < sample.at) alerts.ring.pop_front();
}

std::vector<AlertEvent> apply_cpu_memory_rules(MonitorAlerts& alerts, std::uint64_t now) {
    std::vector<AlertEvent> events = cpu_rule(alerts, now);
    auto memory = memory_rule(alerts, now);
    events.insert(events.end(), memory.begin(), memory.end());
    return events;
}

// A volume fires only when two checks in a row find it below 15 % free. At 12 % it is noted in
// low_volumes, and at 14 % on the next check it fires; a check at 16 % in between drops the note
// and the count starts over.
std::vector<AlertEvent> apply_volume_rules(MonitorAlerts& alerts, std::span<const HourVolume> listed,
                                           std::uint64_t now) {
    std::vector<AlertEvent> events;
    std::map<std::string, float> low;
    for (const auto& volume : listed) {
        const float share = free_share(volume);
        const std::string key = alert_key(kDiskSpace, volume.mount);
        if (alerts.firing.contains(key)) {
            if (share > kDiskClear) events.push_back(clear_alert(alerts, kDiskSpace, volume.mount, now, share, kDiskClear));
        } else if (share < kDiskRaise) {
            if (alerts.low_volumes.contains(volume.mount)) {
                events.push_back(fire_alert(alerts, kDiskSpace, volume.mount, now, share, kDiskRaise));
            } else {
                low.emplace(volume.mount, share);
            }
        }
    }
    for (const auto& key : gone_volume_alerts(alerts.firing, listed)) {
        const std::string mount = key.substr(kDiskKeyPrefix.size());
        // A volume that is gone has no reading, so its alert is cleared with 100 % free as the
        // figure.
        events.push_back(clear_alert(alerts, kDiskSpace, mount, now, 100, kDiskClear));
    }
    // Replaced, not merged: notes from earlier checks must not count towards two in a row.
    alerts.low_volumes = std::move(low);
    return events;
}

// The sample goes in first so that the windows include it, and its own time serves as `now`.
void check_sample_alerts(MonitorAlerts& alerts, HourSums* hour, const AlertSample& sample) {
    add_alert_sample(alerts, sample);
    save_and_record(alerts, hour, apply_cpu_memory_rules(alerts, sample.at));
}

void check_volume_alerts(MonitorAlerts& alerts, HourSums* hour, std::span<const HourVolume> listed,
                         std::uint64_t now) {
    save_and_record(alerts, hour, apply_volume_rules(alerts, listed, now));
}

}  // namespace telvoro
