/*
 * Keeps running sums for the current clock hour, turns them into a finished record and stores that
 * record in a small JSON history file. Samples enter through add_hour_sample and volume readings
 * through merge_hour_volumes; finish_hour_entry reads both from the same HourSums without changing
 * them, so it can be called while the hour still runs. store_hour_entry then reads the history,
 * inserts the entry and replaces the file. Reading is all or nothing: one bad field in one hour
 * makes parse_monitor_hours give up the whole text. Entries are written in two JSON forms, one for
 * the file and one for snapshots and pushes.
 */
#include "host/monitor/hourly.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <system_error>

#include "base/files.h"
#include "base/text.h"
#include "host/monitor/snapshot.h"
#include "platform/platform.h"

namespace telvoro {

namespace fs = std::filesystem;

namespace {

// ---- reading: every needed field present and of its type, else the whole file is unusable ----

bool read_u64(const Json* value, std::uint64_t& out) {
    // Accepts unsigned JSON integers alone: -1, 5.0 and "5" are all refused, as is a missing
    // member, which arrives as a null pointer.
    if (value == nullptr || !value->is_number_unsigned()) return false;
    out = value->get<std::uint64_t>();
    return true;
}

// Reads at full width first, so that 4294967296 is refused instead of wrapping to 0. On failure
// the target keeps its earlier value.
bool read_u32(const Json* value, std::uint32_t& out) {
    std::uint64_t wide = 0;
    if (!read_u64(value, wide) || wide > std::numeric_limits<std::uint32_t>::max()) return false;
    out = static_cast<std::uint32_t>(wide);
    return true;
}

// A non-finite float is written as null; reading it back as not-a-number keeps
// one odd reading from making every stored hour unreadable.
bool read_f64(const Json* value, double& out) {
    if (value == nullptr) return false;
    if (value->is_null()) {
        out = std::numeric_limits<double>::quiet_NaN();
        return true;
    }
    if (!value->is_number()) return false;
    out = value->get<double>();
    return true;
}

// Goes through read_f64, so a null becomes not-a-number here too.
bool read_f32(const Json* value, float& out) {
    double wide = 0;
    if (!read_f64(value, wide)) return false;
    out = saturating_cast<float>(wide);
    return true;
}

bool read_text(const Json* value, std::string& out) {
    if (value == nullptr || !value->is_string()) return false;
    out = value->get<std::string>();
    return true;
}

// Fields that later releases added: absent gives the default, present must be right.
template <class T, class Reader>
bool read_optional(const Json& object, std::string_view key, T& out, Reader reader) {
    // A member that is present but null still goes to the reader: the float readers turn it into
    // not-a-number, while read_u64 refuses it and with it the file.
    const Json* value = json_member(object, key);
    return value == nullptr || reader(value, out);
}

// The rule and state texts are taken as they stand, without a check against the known names. Extra
// members are ignored.
std::optional<AlertEvent> parse_alert_event(const Json& value) {
    if (!value.is_object()) return std::nullopt;
    AlertEvent event;
    if (!read_text(json_member(value, "rule"), event.rule) || !read_text(json_member(value, "state"), event.state) ||
        !read_u64(json_member(value, "at"), event.at) || !read_f32(json_member(value, "value"), event.value) ||
        !read_f32(json_member(value, "threshold"), event.threshold)) {
        return std::nullopt;
    }
    // alert_record leaves the volume out when there is none, so absent is the normal case for
    // processor and memory alerts; null means the same. A value of another type makes the event
    // unusable.
    if (const Json* volume = json_member(value, "volume"); volume != nullptr && !volume->is_null()) {
        if (!volume->is_string()) return std::nullopt;
        event.volume = volume->get<std::string>();
    }
    return event;
}

std::optional<VolEntry> parse_vol_entry(const Json& value) {
    if (!value.is_object()) return std::nullopt;
    VolEntry vol;
    if (!read_text(json_member(value, "m"), vol.m) || !read_u64(json_member(value, "total"), vol.total) ||
        !read_u64(json_member(value, "free_min"), vol.free_min)) {
        return std::nullopt;
    }
    return vol;
}

// An absent list counts as empty, which is how files without volumes or alerts stay readable. On a
// bad element the target keeps the elements read before it, so the caller has to discard the
// object, as parse_hour_entry does.
template <class T, class Parse>
bool read_list(const Json& object, std::string_view key, std::vector<T>& out, Parse parse) {
    const Json* list = json_member(object, key);
    if (list == nullptr) return true;
    if (!list->is_array()) return false;
    for (const Json& element : *list) {
        auto parsed = parse(element);
        if (!parsed) return false;
        out.push_back(std::move(*parsed));
    }
    return true;
}

std::optional<HourEntry> parse_hour_entry(const Json& value) {
    if (!value.is_object()) return std::nullopt;
    HourEntry e;
    // These fields must all be present. A field added to this group would make each file written
    // without it unreadable and lose its history; new fields belong in the optional group below.
    const bool needed =
        read_u64(json_member(value, "hour"), e.hour) && read_u32(json_member(value, "samples"), e.samples) &&
        read_f32(json_member(value, "cpu_avg_pct"), e.cpu_avg_pct) &&
        read_f32(json_member(value, "cpu_max_pct"), e.cpu_max_pct) &&
        read_u64(json_member(value, "mem_used_avg"), e.mem_used_avg) &&
        read_u64(json_member(value, "mem_used_max"), e.mem_used_max) &&
        read_u64(json_member(value, "mem_total"), e.mem_total) &&
        read_f64(json_member(value, "load1_max"), e.load1_max) &&
        read_f32(json_member(value, "disk_used_max_pct"), e.disk_used_max_pct) &&
        read_u64(json_member(value, "net_rx_bytes"), e.net_rx_bytes) &&
        read_u64(json_member(value, "net_tx_bytes"), e.net_tx_bytes);
    if (!needed) return std::nullopt;
    const bool later =
        read_optional(value, "cpu_p95_pct", e.cpu_p95_pct, read_f32) &&
        read_optional(value, "mem_used_p95", e.mem_used_p95, read_u64) &&
        read_optional(value, "load1_avg", e.load1_avg, read_f64) &&
        read_optional(value, "load5_max", e.load5_max, read_f64) &&
        read_optional(value, "load15_max", e.load15_max, read_f64) &&
        read_optional(value, "swap_used_max", e.swap_used_max, read_u64) &&
        read_optional(value, "swap_total", e.swap_total, read_u64) &&
        read_optional(value, "uptime_s", e.uptime_s, read_u64) &&
        read_list(value, "vols", e.vols, parse_vol_entry) &&
        read_list(value, "alerts", e.alerts, parse_alert_event);
    if (!later) return std::nullopt;
    return e;
}

// ---- writing ----

Json plain_f64(double value) {
    // Sets null explicitly for infinities and not-a-number, which JSON numbers cannot express.
    // read_f64 accepts the same null on the way back.
    if (!std::isfinite(value)) return nullptr;
    return value;
}

// The file form of an event. Members appear in the order they are assigned, and floats keep their
// shortest 32-bit text, so 93.4 is written as 93.4. alert_value builds the same members for the
// generic form, where widening the same float gives about 93.4000015; a new member has to go into
// both.
OrderedJson alert_record(const AlertEvent& event) {
    OrderedJson out = OrderedJson::object();
    out["rule"] = event.rule;
    out["state"] = event.state;
    out["at"] = event.at;
    out["value"] = json_f32_shortest(event.value);
    out["threshold"] = json_f32_shortest(event.threshold);
    if (event.volume) out["volume"] = *event.volume;
    return out;
}

Json alert_value(const AlertEvent& event) {
    Json out = Json::object();
    out["rule"] = event.rule;
    out["state"] = event.state;
    out["at"] = event.at;
    out["value"] = Json(json_f32(event.value));
    out["threshold"] = Json(json_f32(event.threshold));
    if (event.volume) out["volume"] = *event.volume;
    return out;
}

// Maxima keep their old value when the new one is not a number.
template <class T>
void keep_max(T& current, T value) {
    // A comparison with not-a-number is false, so such a value never replaces the maximum. Writing
    // this as std::max with the arguments swapped could let it through.
    if (value > current) current = value;
}

// Strict weak order on floats: numbers ascending, not-a-number after all of them.
bool nan_last_less(float a, float b) {
    // std::sort needs a strict weak order, and a plain a < b breaks that as soon as one value is
    // not a number. Two such values compare as equal here, since the first test already returns
    // false.
    if (std::isnan(a)) return false;
    if (std::isnan(b)) return true;
    return a < b;
}

// Nearest-rank position, with the division rounded up by adding 99. For 20 values the rank is
// (1900 + 99) / 100 = 19, so the index is 18, the second largest; for one value it is 194 / 100 =
// 1, index 0. The result is below count for every count above 0.
std::size_t p95_index(std::size_t count) {
    const std::size_t rank = (95 * count + 99) / 100;
    return rank == 0 ? 0 : rank - 1;
}

}  // namespace

fs::path monitor_hours_path(const fs::path& state_dir) { return state_dir / "monitor_hourly.json"; }

std::optional<Ring> parse_monitor_hours(std::string_view text) {
    // With duplicate keys rejected, a text that gives the same field twice is unusable instead of
    // one of the two values winning silently.
    auto parsed = parse_json(text, JsonReadOptions{.reject_duplicate_keys = true});
    if (!parsed) return std::nullopt;
    // Both pointers refer into the parsed document, which therefore has to stay alive and
    // unchanged until the loop below is done.
    const Json* schema = nullptr;
    const Json* hours = nullptr;
    if (parsed->is_object()) {
        schema = json_member(*parsed, "schema");
        // A two-element array is accepted as well, with the schema first and the hours second.
        // monitor_hours_text writes the object form.
        hours = json_member(*parsed, "hours");
    } else if (parsed->is_array() && parsed->size() == 2) {
        schema = &(*parsed)[0];
        hours = &(*parsed)[1];
    } else {
        return std::nullopt;
    }
    Ring ring;
    // The schema number must be present and fit 32 bits, but its value is not compared with
    // anything; insert_hour_entry sets it to 1 before the next write.
    if (!read_u32(schema, ring.schema) || hours == nullptr || !hours->is_array()) return std::nullopt;
    for (const Json& element : *hours) {
        auto entry = parse_hour_entry(element);
        if (!entry) return std::nullopt;
        ring.hours.push_back(std::move(*entry));
    }
    return ring;
}

Ring read_monitor_hours(const fs::path& state_dir) {
    auto text = read_file(monitor_hours_path(state_dir));
    if (!text) return Ring{};
    auto ring = parse_monitor_hours(*text);
    return ring ? std::move(*ring) : Ring{};
}

HourSums new_hour_sums(std::uint64_t hour) {
    HourSums sums;
    sums.hour = hour;
    return sums;
}

// Adds one reading to the running hour. Sums and sample lists feed the averages and 95th
// percentiles, maxima go through keep_max, and totals and uptime keep the latest reading. Network
// counts are differences since the previous sample, so they are added up. Volumes are not touched
// here; they come in through merge_hour_volumes.
void add_hour_sample(HourSums& sums, const HourSample& s) {
    // The sum is 128 bits wide, because two readings close to the 64-bit limit would already
    // overflow a 64-bit sum.
    sums.mem_used_sum += s.mem_used;
    sums.cpu_samples.push_back(s.cpu_pct);
    sums.mem_samples.push_back(s.mem_used);
    sums.cpu_sum += s.cpu_pct;
    keep_max(sums.mem_used_max, s.mem_used);
    sums.mem_total = s.mem_total;
    keep_max(sums.load1_max, s.load1);
    sums.load1_sum += s.load1;
    keep_max(sums.load5_max, s.load5);
    keep_max(sums.load15_max, s.load15);
    keep_max(sums.swap_used_max, s.swap_used);
    sums.swap_total = s.swap_total;
    sums.net_rx_bytes = saturating_add(sums.net_rx_bytes, s.net_rx);
    sums.net_tx_bytes = saturating_add(sums.net_tx_bytes, s.net_tx);
    sums.uptime_s = s.uptime_s;
    // The count is widened before the addition, so at 4294967295 the cast receives 4294967296 and
    // not a value that has wrapped to 0.
    sums.samples = saturating_cast<std::uint32_t>(std::uint64_t{sums.samples} + 1);
    keep_max(sums.cpu_max, s.cpu_pct);
}

std::vector<HourVolume> list_hour_volumes(std::span<const platform::VolumeInfo> volumes) {
    std::vector<HourVolume> listed;
    for (const auto& volume : volumes) {
        // A volume without a size is dropped here, which keeps max_volume_used_pct from dividing
        // by zero. Anything that builds such a list by other means has to keep totals above 0.
        if (volume.total == 0 || !is_reportable_volume(volume)) continue;
        listed.push_back({volume.mount, volume.total, volume.available});
    }
    // The sort must be stable: std::unique keeps the first of equal neighbours, and only a stable
    // sort makes that the one that came first in the input. Sorting also brings equal mount points
    // together, without which std::unique would miss them.
    std::stable_sort(listed.begin(), listed.end(),
                     [](const HourVolume& a, const HourVolume& b) { return a.mount < b.mount; });
    auto last = std::unique(listed.begin(), listed.end(),
                            [](const HourVolume& a, const HourVolume& b) { return a.mount == b.mount; });
    listed.erase(last, listed.end());
    return listed;
}

float max_volume_used_pct(std::span<const HourVolume> listed) {
    float most = 0;
    for (const auto& volume : listed) {
        // With a total of 200 and 50 available this gives 100 - 25 = 75. Should a volume report
        // more available than its total, the share is negative and the starting value 0 stands.
        const double used = 100.0 - static_cast<double>(volume.available) * 100.0 / static_cast<double>(volume.total);
        keep_max(most, saturating_cast<float>(used));
    }
    return most;
}

float max_volume_used_pct(std::span<const platform::VolumeInfo> volumes) {
    const auto listed = list_hour_volumes(volumes);
    return max_volume_used_pct(std::span<const HourVolume>(listed));
}

// Folds one reading into the hour: the total is the latest seen, while free_min is the lowest.
// Readings of 80, 30 and 60 available leave 30. A volume that is absent from a later reading keeps
// its entry.
void merge_hour_volumes(HourSums& sums, std::span<const HourVolume> listed) {
    for (const auto& volume : listed) {
        if (auto it = sums.vols.find(volume.mount); it != sums.vols.end()) {
            it->second.total = volume.total;
            it->second.free_min = std::min(it->second.free_min, volume.available);
        } else if (sums.vols.size() < kMonitorMaxHourVolumes) {
            sums.vols.emplace(volume.mount, HourSums::Vol{volume.total, volume.available});
        }
    }
}

void sort_samples(std::vector<float>& values) { std::sort(values.begin(), values.end(), nan_last_less); }

// Takes its own copy because it sorts; the hour's samples keep their order of arrival. Values that
// are not numbers sit at the end and can be the result when there are enough of them: among 20
// samples one leaves index 18 a number, two do not.
float percentile95(std::vector<float> values) {
    if (values.empty()) return 0;
    sort_samples(values);
    return values[p95_index(values.size())];
}

std::uint64_t percentile95(std::vector<std::uint64_t> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[p95_index(values.size())];
}

HourEntry finish_hour_entry(const HourSums& sums, float disk_used_max_pct) {
    // An hour without samples divides by 1, so its averages come out as 0 and not as a division by
    // zero. The entry still reports 0 samples.
    const std::uint32_t d = sums.samples == 0 ? 1 : sums.samples;
    HourEntry e;
    e.hour = sums.hour;
    e.samples = sums.samples;
    e.cpu_avg_pct = saturating_cast<float>(sums.cpu_sum / d);
    e.cpu_max_pct = sums.cpu_max;
    // The mean of values that each fit 64 bits fits 64 bits.
    e.mem_used_avg = static_cast<std::uint64_t>(sums.mem_used_sum / d);
    e.mem_used_max = sums.mem_used_max;
    e.mem_total = sums.mem_total;
    e.load1_max = sums.load1_max;
    e.disk_used_max_pct = disk_used_max_pct;
    e.net_rx_bytes = sums.net_rx_bytes;
    e.net_tx_bytes = sums.net_tx_bytes;
    e.cpu_p95_pct = percentile95(sums.cpu_samples);
    e.mem_used_p95 = percentile95(sums.mem_samples);
    e.load1_avg = sums.load1_sum / d;
    e.load5_max = sums.load5_max;
    e.load15_max = sums.load15_max;
    e.swap_used_max = sums.swap_used_max;
    e.swap_total = sums.swap_total;
    e.uptime_s = sums.uptime_s;
    // The map is ordered by mount point, so the entry's volumes come out sorted.
    for (const auto& [mount, vol] : sums.vols) e.vols.push_back({mount, vol.total, vol.free_min});
    e.alerts = sums.alerts;
    return e;
}

// Any entry of the same hour is removed first, so storing an hour twice replaces it. With 24
// stored hours and a new one the ring has 25 and the oldest is erased; an entry older than all 24
// is itself the one that goes.
void insert_hour_entry(Ring& ring, HourEntry entry) {
    ring.schema = 1;
    std::erase_if(ring.hours, [&](const HourEntry& stored) { return stored.hour == entry.hour; });
    ring.hours.push_back(std::move(entry));
    // Erasing from the front is right only after this sort, because the clock may have gone back
    // and the new entry need not be the latest.
    std::stable_sort(ring.hours.begin(), ring.hours.end(),
                     [](const HourEntry& a, const HourEntry& b) { return a.hour < b.hour; });
    if (ring.hours.size() > kMonitorHoursKept) {
        ring.hours.erase(ring.hours.begin(),
                         ring.hours.begin() + static_cast<std::ptrdiff_t>(ring.hours.size() - kMonitorHoursKept));
    }
}

// A missing or unreadable file reads as an empty ring, so the file written next then holds this
// hour alone.
void store_hour_entry(const fs::path& state_dir, HourEntry entry) {
    Ring ring = read_monitor_hours(state_dir);
    insert_hour_entry(ring, std::move(entry));
    // The error code overload keeps a failure to create the folder from throwing. The write below
    // then fails as well, and its status is dropped.
    std::error_code ec;
    fs::create_directories(state_dir, ec);
    (void)replace_file_via_tmp(monitor_hours_path(state_dir), monitor_hours_text(ring));
}

// The order of the assignments is the order of the fields in the file. Each field here has its
// counterpart in parse_hour_entry and hour_entry_value, under the same key.
OrderedJson hour_entry_record(const HourEntry& e) {
    OrderedJson out = OrderedJson::object();
    out["hour"] = e.hour;
    out["samples"] = e.samples;
    out["cpu_avg_pct"] = json_f32_shortest(e.cpu_avg_pct);
    out["cpu_max_pct"] = json_f32_shortest(e.cpu_max_pct);
    out["mem_used_avg"] = e.mem_used_avg;
    out["mem_used_max"] = e.mem_used_max;
    out["mem_total"] = e.mem_total;
    out["load1_max"] = e.load1_max;
    out["disk_used_max_pct"] = json_f32_shortest(e.disk_used_max_pct);
    out["net_rx_bytes"] = e.net_rx_bytes;
    out["net_tx_bytes"] = e.net_tx_bytes;
    out["cpu_p95_pct"] = json_f32_shortest(e.cpu_p95_pct);
    out["mem_used_p95"] = e.mem_used_p95;
    out["load1_avg"] = e.load1_avg;
    out["load5_max"] = e.load5_max;
    out["load15_max"] = e.load15_max;
    out["swap_used_max"] = e.swap_used_max;
    out["swap_total"] = e.swap_total;
    out["uptime_s"] = e.uptime_s;
    OrderedJson vols = OrderedJson::array();
    for (const auto& vol : e.vols) {
        OrderedJson v = OrderedJson::object();
        v["m"] = vol.m;
        v["total"] = vol.total;
        v["free_min"] = vol.free_min;
        vols.push_back(std::move(v));
    }
    out["vols"] = std::move(vols);
    OrderedJson alerts = OrderedJson::array();
    for (const auto& alert : e.alerts) alerts.push_back(alert_record(alert));
    out["alerts"] = std::move(alerts);
    return out;
}

void write_hour_entries(OrderedJson& object, std::string_view key, std::span<const HourEntry> hours) {
    OrderedJson list = OrderedJson::array();
    for (const auto& entry : hours) list.push_back(hour_entry_record(entry));
    object[std::string(key)] = std::move(list);
}

std::string monitor_hours_text(const Ring& ring) {
    OrderedJson out = OrderedJson::object();
    // Writes the number 1 whatever ring.schema holds, so a schema number read from a file is not
    // carried over.
    out["schema"] = 1;
    write_hour_entries(out, "hours", ring.hours);
    return to_compact_json(out);
}

// Builds the generic form with the same keys as hour_entry_record. The doubles go through
// plain_f64, which makes non-finite values null.
Json hour_entry_value(const HourEntry& e) {
    Json out = Json::object();
    out["hour"] = e.hour;
    out["samples"] = e.samples;
    out["cpu_avg_pct"] = Json(json_f32(e.cpu_avg_pct));
    out["cpu_max_pct"] = Json(json_f32(e.cpu_max_pct));
    out["mem_used_avg"] = e.mem_used_avg;
    out["mem_used_max"] = e.mem_used_max;
    out["mem_total"] = e.mem_total;
    out["load1_max"] = plain_f64(e.load1_max);
    out["disk_used_max_pct"] = Json(json_f32(e.disk_used_max_pct));
    out["net_rx_bytes"] = e.net_rx_bytes;
    out["net_tx_bytes"] = e.net_tx_bytes;
    out["cpu_p95_pct"] = Json(json_f32(e.cpu_p95_pct));
    out["mem_used_p95"] = e.mem_used_p95;
    out["load1_avg"] = plain_f64(e.load1_avg);
    out["load5_max"] = plain_f64(e.load5_max);
    out["load15_max"] = plain_f64(e.load15_max);
    out["swap_used_max"] = e.swap_used_max;
    out["swap_total"] = e.swap_total;
    out["uptime_s"] = e.uptime_s;
    Json vols = Json::array();
    for (const auto& vol : e.vols) vols.push_back({{"m", vol.m}, {"total", vol.total}, {"free_min", vol.free_min}});
    out["vols"] = std::move(vols);
    Json alerts = Json::array();
    for (const auto& alert : e.alerts) alerts.push_back(alert_value(alert));
    out["alerts"] = std::move(alerts);
    return out;
}

// The comparison is strict, so passing the newest hour already confirmed leaves that hour out.
// With 0 every entry later than hour 0 is returned.
std::vector<HourEntry> hours_after(std::span<const HourEntry> hours, std::uint64_t after) {
    std::vector<HourEntry> out;
    for (const auto& entry : hours) {
        if (entry.hour > after) out.push_back(entry);
    }
    return out;
}

Status replace_file_via_tmp(const fs::path& path, std::string_view bytes) {
    fs::path temp = path;
    temp += ".tmp";
    // The sync is a best effort here: its failure does not stop the write. A
    // failed write leaves no temporary file behind.
    const auto try_sync = [](int fd) -> Status {
        (void)platform::full_sync(fd);
        return {};
    };
    return replace_file_via_temp(path, temp, bytes, {.sync = try_sync, .remove_temp_on_failure = true});
}

}  // namespace telvoro
