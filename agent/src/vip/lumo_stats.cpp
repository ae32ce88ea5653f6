/*
 * Turns the status records in daemon output lines into minute, hour and day figures, and builds an
 * hour's JSON summary from them. A line enters through apply_lumostats_line, which picks a handler
 * by the record's "event"; handlers that add figures roll the period first, so these land in the
 * hour and minute of `now`. The tick rolls as well, queues the running hour if something changed,
 * and hands over the whole queue. The functions share one LumoStats and do no locking, except the
 * line callback, which takes the mutex itself.
 */
#include "vip/lumo_stats.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>

#include <fmt/format.h>

#include "base/text.h"
#include "core/log.h"

namespace telvoro {

namespace {

constexpr std::string_view kMarker = "TEL_VIP_STATUS";

// Counters stop at the top rather than wrap.
std::uint64_t add(std::uint64_t a, std::uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }

// A missing key, a negative number, a fraction or a string reads as 0, so a record without a
// usable "client" is handled as client 0.
std::uint64_t unsigned_of(const Json& object, const char* key) {
    const auto it = object.find(key);
    return it != object.end() && it->is_number_unsigned() ? it->get<std::uint64_t>() : 0;
}

std::string text_of(const Json& object, const char* key) {
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string flow_key(std::string_view t, std::uint64_t p) { return fmt::format("{}:{}", t, p); }

FlowEntry flow_of(const Json& value) {
    FlowEntry flow;
    if (!value.is_object()) return flow;
    flow.t = text_of(value, "t");
    flow.p = unsigned_of(value, "p");
    flow.in = unsigned_of(value, "in");
    flow.out = unsigned_of(value, "out");
    flow.c = unsigned_of(value, "c");
    return flow;
}

std::set<std::string> identities_of(const LumoStats& stats) {
    std::set<std::string> ids;
    for (const auto& [_, id] : stats.clients) ids.insert(id);
    return ids;
}

// The identity decides what counts as one device: the trimmed "clientId", else the address, else
// the number, so client 7 with neither becomes "#7".
std::string identity_for(const Json& record, std::uint64_t client) {
    const std::string client_id = text_of(record, "clientId");
    const std::string id(trim(client_id));
    if (!id.empty()) return id;
    std::string address = text_of(record, "address");
    if (!address.empty()) return address;
    return fmt::format("#{}", client);
}

// Rolls first, then makes sure the last minute record is this minute's.
MinuteStats& current_minute(LumoStats& stats, std::int64_t now) {
    roll_lumostats_period(stats, now);
    // Rounds down to the minute's start: 1000 - 1000 % 60 = 960.
    const std::int64_t minute = now - now % 60;
    if (stats.minutes.empty() || stats.minutes.back().minute != minute) {
        // A new minute starts with the clients still connected, so a silent device is counted in
        // it too.
        stats.minutes.push_back(MinuteStats{.minute = minute, .devices = identities_of(stats)});
        // Pruning must follow the roll above, which may still need these minutes for the summary
        // of the hour that ended.
        while (!stats.minutes.empty() && stats.minutes.front().minute < now - kMinutesKeptFor) {
            stats.minutes.pop_front();
        }
    }
    return stats.minutes.back();
}

void on_assigned(LumoStats& stats, const Json& record, std::int64_t now) {
    const std::uint64_t client = unsigned_of(record, "client");
    const std::string id = identity_for(record, client);
    MinuteStats& minute = current_minute(stats, now);
    // Tested before the client is stored, or it would always be true. It compares identities, not
    // client numbers, so a second client number with the same identity adds no connection.
    const bool known = std::any_of(stats.clients.begin(), stats.clients.end(),
                                   [&](const auto& entry) { return entry.second == id; });
    stats.clients[client] = id;
    minute.devices.insert(id);
    stats.hour_devices.insert(id);
    stats.day_devices.insert(id);
    if (!known) {
        ++stats.hour_connections;
        ++stats.day_connections;
    }
}

void on_traffic(LumoStats& stats, const Json& record, std::int64_t now) {
    const std::uint64_t client = unsigned_of(record, "client");
    const std::uint64_t in = unsigned_of(record, "in");
    const std::uint64_t out = unsigned_of(record, "out");
    MinuteStats& minute = current_minute(stats, now);
    // The counters are running totals, so the last pair is kept per client; a client's first
    // record is measured from (0, 0) and counts in full.
    const auto stored = stats.traffic.contains(client) ? stats.traffic[client] : std::pair<std::uint64_t, std::uint64_t>{};
    stats.traffic[client] = {in, out};
    if (stored.first == in && stored.second == out) return;
    // A counter that went down means the daemon started counting again.
    const std::uint64_t in_base = stored.first > in ? 0 : stored.first;
    const std::uint64_t out_base = stored.second > out ? 0 : stored.second;
    // With 500 stored, a reading of 800 adds 300; a reading of 120 has base 0 and adds 120. Each
    // direction is judged by itself, and the base never exceeds the reading, so the subtraction
    // cannot wrap.
    minute.in = add(minute.in, in - in_base);
    minute.out = add(minute.out, out - out_base);
    // Bytes of a client with no identity on record still count in the minute, but add no device.
    if (const auto known = stats.clients.find(client); known != stats.clients.end()) {
        minute.devices.insert(known->second);
    }
}

void on_flows(LumoStats& stats, const Json& record, std::int64_t now) {
    // Stays empty when the record names no client; its flows then count in the hour's figures but
    // in no client's entry.
    std::optional<std::string> id;
    if (const auto it = record.find("client"); it != record.end() && it->is_number_unsigned()) {
        const auto client = it->get<std::uint64_t>();
        const auto known = stats.clients.find(client);
        id = known != stats.clients.end() ? known->second : fmt::format("#{}", client);
    }
    MinuteStats& minute = current_minute(stats, now);
    // Gathers this record by itself first, so the hour's totals stay complete even when the client
    // gets no entry below.
    ClientStats event;
    if (const auto targets = record.find("targets"); targets != record.end() && targets->is_array()) {
        for (const Json& value : *targets) {
            const FlowEntry flow = flow_of(value);
            merge_flow(event.targets, flow);
            merge_flow(stats.hour_targets, flow);
            // Summed from the flows, not from the map, which may evict entries once it is full.
            event.in = add(event.in, flow.in);
            event.out = add(event.out, flow.out);
        }
    }
    std::uint64_t inet_in = 0;
    std::uint64_t inet_out = 0;
    if (const auto internet = record.find("internet"); internet != record.end() && internet->is_array()) {
        for (const Json& value : *internet) {
            FlowEntry flow = flow_of(value);
            // The destination is coarsened and the port zeroed before merging, so two hosts of one
            // /24 on ports 80 and 443 share a single entry.
            flow.t = internet_destination(flow.t);
            flow.p = 0;
            merge_flow(stats.hour_internet, flow);
            inet_in = add(inet_in, flow.in);
            inet_out = add(inet_out, flow.out);
        }
    }
    event.in = add(event.in, inet_in);
    event.out = add(event.out, inet_out);
    const auto used = record.find("internetUsed");
    // The record can set the flag through "internetUsed" even when it lists no internet bytes.
    event.internet = inet_in != 0 || inet_out != 0 || (used != record.end() && used->is_boolean() && used->get<bool>());
    event.refused = unsigned_of(record, "refused");
    stats.hour_refused = add(stats.hour_refused, event.refused);

    // Once 16 identities have an entry this hour, a new one gets none, while those already present
    // keep growing.
    if (id && (stats.hour_clients.contains(*id) || stats.hour_clients.size() < kMaxHourClients)) {
        ClientStats& entry = stats.hour_clients[*id];
        entry.in = add(entry.in, event.in);
        entry.out = add(entry.out, event.out);
        entry.refused = add(entry.refused, event.refused);
        entry.internet = entry.internet || event.internet;
        for (const auto& [_, flow] : event.targets) merge_flow(entry.targets, flow);
    }
    // Just the internet share goes to the minute here; its `in` and `out` grow from "traffic"
    // records alone.
    minute.inet_in = add(minute.inet_in, inet_in);
    minute.inet_out = add(minute.inet_out, inet_out);
}

// ---- destinations ----

bool is_ip_address(const std::string& text) {
    std::array<unsigned char, 16> buffer{};
    return ::inet_pton(AF_INET, text.c_str(), buffer.data()) == 1 ||
           ::inet_pton(AF_INET6, text.c_str(), buffer.data()) == 1;
}

bool is_address_with_prefix(std::string_view text) {
    const auto slash = text.rfind('/');
    if (slash == std::string_view::npos || slash + 1 == text.size()) return false;
    const std::string_view number = text.substr(slash + 1);
    if (!std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
    return is_ip_address(std::string(text.substr(0, slash)));
}

std::string host_name_part(std::string_view text) {
    const std::vector<std::string_view> labels = split(text, '.');
    const std::size_t n = labels.size();
    std::size_t keep = n;
    if (n >= 3) keep = labels[n - 1].size() == 2 && labels[n - 2].size() <= 3 ? 3 : 2;
    std::string out;
    for (std::size_t i = n - keep; i < n; ++i) {
        if (!out.empty()) out += '.';
        out += labels[i];
    }
    return to_lower_ascii(out);
}

// ---- summaries ----

std::uint64_t busy(const FlowEntry& flow) { return add(flow.in, flow.out); }

Json top_flows(const FlowMap& map, std::size_t count) {
    // Sorts pointers into the map, which spares copying the entries; equal traffic falls back to
    // key order, so the same figures give the same list.
    std::vector<std::pair<const std::string*, const FlowEntry*>> order;
    order.reserve(map.size());
    for (const auto& [key, flow] : map) order.emplace_back(&key, &flow);
    std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
        const std::uint64_t x = busy(*a.second);
        const std::uint64_t y = busy(*b.second);
        return x != y ? x > y : *a.first < *b.first;
    });
    Json list = Json::array();
    for (std::size_t i = 0; i < order.size() && i < count; ++i) {
        const FlowEntry& flow = *order[i].second;
        Json entry = {{"t", flow.t}, {"in", flow.in}, {"out", flow.out}, {"c", flow.c}};
        if (flow.p != 0) entry["p"] = flow.p;
        list.push_back(std::move(entry));
    }
    return list;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // The year is counted from March, which puts a leap day at its end; January and February
    // belong to the year before.
    y -= m <= 2 ? 1 : 0;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    // Days since 1 March. For April, 4 + (-3) wraps in unsigned arithmetic to 1, and (153 * 1 + 2)
    // / 5 = 31, the length of March.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // A 400-year era has 146097 days. For 1970-01-01 the era is 4 and doe 135080: 584388 + 135080
    // - 719468 = 0.
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

std::optional<unsigned> digits(std::string_view text) {
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value;
}

// "YYYY-MM-DDTHH" at the start of the text, as Unix seconds.
std::optional<std::int64_t> hour_from_text(std::string_view text) {
    // The length test comes first, so the fixed positions below lie inside the text; whatever
    // follows the hour is ignored.
    if (text.size() < 13 || text[4] != '-' || text[7] != '-' || text[10] != 'T') return std::nullopt;
    const auto y = digits(text.substr(0, 4));
    const auto m = digits(text.substr(5, 2));
    const auto d = digits(text.substr(8, 2));
    const auto h = digits(text.substr(11, 2));
    if (!y || !m || !d || !h || *m < 1 || *m > 12 || *d < 1 || *d > 31 || *h > 23) return std::nullopt;
    return days_from_civil(*y, *m, *d) * 86400 + static_cast<std::int64_t>(*h) * 3600;
}

}  // namespace

void apply_lumostats_line(LumoStats& stats, std::string_view line, std::int64_t now) {
    const auto at = line.find(kMarker);
    if (at == std::string_view::npos) return;
    // The marker may stand anywhere in the line, but everything after it must parse as one JSON
    // object.
    auto record = parse_json(trim(line.substr(at + kMarker.size())));
    if (!record || !record->is_object()) return;
    const std::string event = text_of(*record, "event");
    if (event == "assigned") {
        on_assigned(stats, *record, now);
    } else if (event == "traffic") {
        on_traffic(stats, *record, now);
    } else if (event == "flows") {
        on_flows(stats, *record, now);
    } else if (event == "left") {
        const std::uint64_t client = unsigned_of(*record, "client");
        // Dropping the counters with the identity makes a later client of the same number start
        // from zero again.
        stats.clients.erase(client);
        stats.traffic.erase(client);
    } else if (event == "idle") {
        stats.clients.clear();
        stats.traffic.clear();
    } else {
        // An unknown event leaves `dirty` alone, so it causes no summary.
        return;
    }
    stats.dirty = true;
}

VipdLineCallback lumostats_line_callback(std::shared_ptr<SharedLumoStats> shared, const Clock& clock) {
    // The callback shares ownership of the record but holds the clock by reference, so the clock
    // must outlive it.
    return [shared = std::move(shared), &clock](std::string_view line) {
        // Most lines are not status records; they need no lock.
        if (line.find(kMarker) == std::string_view::npos) return;
        std::lock_guard lock(shared->mutex);
        apply_lumostats_line(shared->stats, line, clock.now_unix());
    };
}

void roll_lumostats_period(LumoStats& stats, std::int64_t now) {
    const std::int64_t hour = now - now % 3600;
    if (stats.hour && *stats.hour == hour) return;
    // Must run before the resets below, which clear what the summary reads.
    if (stats.hour && stats.dirty) queue_hour_summary(stats, *stats.hour, summarise_lumostats_hour(stats, *stats.hour));
    stats.hour = hour;
    stats.hour_connections = 0;
    // Clients that stay connected carry over as devices but not as connections: three of them open
    // the new hour with 3 devices and 0 connections.
    stats.hour_devices = identities_of(stats);
    stats.hour_targets.clear();
    stats.hour_internet.clear();
    stats.hour_clients.clear();
    stats.hour_refused = 0;
    // Checking the day only on an hour change is enough, as a UTC day starts on an hour boundary.
    const std::int64_t day = now / 86400;
    if (!stats.day || *stats.day != day) {
        stats.day = day;
        stats.day_devices = identities_of(stats);
        stats.day_connections = 0;
    }
}

Json summarise_lumostats_hour(const LumoStats& stats, std::int64_t hour) {
    std::uint64_t in = 0, out = 0, inet_in = 0, inet_out = 0;
    std::size_t max_devices = 0;
    Json minutes = Json::array();
    for (const MinuteStats& m : stats.minutes) {
        // The deque reaches back past this hour, so minutes of other hours are skipped.
        if (m.minute < hour || m.minute >= hour + 3600) continue;
        in = add(in, m.in);
        out = add(out, m.out);
        inet_in = add(inet_in, m.inet_in);
        inet_out = add(inet_out, m.inet_out);
        // The peak of a single minute, unlike "devices": two devices early and two others later
        // give maxDevices 2 and devices 4.
        max_devices = std::max(max_devices, m.devices.size());
        // Minutes are stored as offsets, so minute 3900 of hour 3600 is 5; a minute with no record
        // is left out.
        minutes.push_back(Json::array({(m.minute - hour) / 60, m.in, m.out, m.devices.size(), m.inet_in, m.inet_out}));
    }
    Json clients = Json::array();
    for (const auto& [id, c] : stats.hour_clients) {
        clients.push_back({{"d", id},
                           {"in", c.in},
                           {"out", c.out},
                           {"internet", c.internet},
                           {"refused", c.refused},
                           {"targets", top_flows(c.targets, 5)}});
    }
    Json summary = Json::object();
    // requeue_hour_summary finds the hour again from this text, so its start must keep the form
    // hour_from_text reads.
    summary["hour"] = format_utc_time(hour);
    summary["totals"] = {{"in", in},
                         {"out", out},
                         {"inetIn", inet_in},
                         {"inetOut", inet_out},
                         {"devices", stats.hour_devices.size()},
                         {"connections", stats.hour_connections},
                         {"maxDevices", max_devices}};
    summary["payload"] = {{"minutes", std::move(minutes)},
                          {"targets", top_flows(stats.hour_targets, 10)},
                          {"internet", top_flows(stats.hour_internet, 10)},
                          {"refused", stats.hour_refused},
                          {"clients", std::move(clients)}};
    summary["dayDevices"] = stats.day_devices.size();
    summary["dayConnections"] = stats.day_connections;
    return summary;
}

void queue_hour_summary(LumoStats& stats, std::int64_t hour, Json summary) {
    // Newer figures replace those queued for the same hour. Beyond three hours the oldest goes,
    // which may be the one just put in.
    stats.queue[hour] = std::move(summary);
    while (stats.queue.size() > kMaxQueuedSummaries) stats.queue.erase(stats.queue.begin());
}

void requeue_hour_summary(LumoStats& stats, const Json& summary) {
    const auto text = summary.is_object() ? summary.find("hour") : summary.end();
    if (text == summary.end() || !text->is_string()) return;
    const auto hour = hour_from_text(text->get_ref<const std::string&>());
    // A summary queued for this hour in the meantime is kept, and the returned one is dropped.
    if (!hour || stats.queue.contains(*hour)) return;
    queue_hour_summary(stats, *hour, summary);
}

std::vector<Json> take_queued_summaries(LumoStats& stats) {
    std::vector<Json> out;
    out.reserve(stats.queue.size());
    for (auto& [_, summary] : stats.queue) out.push_back(std::move(summary));
    stats.queue.clear();
    return out;
}

std::vector<Json> lumostats_tick_step(LumoStats& stats, std::int64_t now) {
    roll_lumostats_period(stats, now);
    if (stats.dirty && stats.hour) {
        queue_hour_summary(stats, *stats.hour, summarise_lumostats_hour(stats, *stats.hour));
        // While clients are connected, each tick sends the hour again; after the last one leaves,
        // one more summary goes out and then it stays quiet.
        stats.dirty = !stats.clients.empty();
    }
    return take_queued_summaries(stats);
}

std::string internet_destination(std::string_view target) {
    std::string_view text = trim(target);
    while (text.ends_with('.')) text.remove_suffix(1);
    // Tested before the brackets go, and a network that already has a prefix is kept as given, not
    // widened.
    if (is_address_with_prefix(text)) return to_lower_ascii(text);
    if (text.starts_with('[')) text.remove_prefix(1);
    if (text.ends_with(']')) text.remove_suffix(1);
    // inet_pton needs a terminated string, which a view does not promise.
    const std::string plain(text);
    std::array<unsigned char, 16> bytes{};
    if (::inet_pton(AF_INET, plain.c_str(), bytes.data()) == 1) {
        return fmt::format("{}.{}.{}.0/24", bytes[0], bytes[1], bytes[2]);
    }
    if (::inet_pton(AF_INET6, plain.c_str(), bytes.data()) == 1) {
        // The bytes are in network order, so 0x20 and 0x01 form group 2001; three groups make the
        // 48 bits.
        auto group = [&](int i) { return (static_cast<unsigned>(bytes[2 * i]) << 8) | bytes[2 * i + 1]; };
        return fmt::format("{:x}:{:x}:{:x}::/48", group(0), group(1), group(2));
    }
    return host_name_part(text);
}

void merge_flow(FlowMap& map, const FlowEntry& flow) {
    FlowEntry& entry = map[flow_key(flow.t, flow.p)];
    entry.t = flow.t;
    entry.p = flow.p;
    entry.in = add(entry.in, flow.in);
    entry.out = add(entry.out, flow.out);
    entry.c = add(entry.c, flow.c);
    // One call adds at most one entry, so one eviction restores the bound. It follows the
    // additions so that a new entry competes with its real traffic, though it may still be the one
    // removed.
    if (map.size() <= kMaxFlowEntries) return;
    auto least = std::min_element(map.begin(), map.end(),
                                  [](const auto& a, const auto& b) { return busy(a.second) < busy(b.second); });
    map.erase(least);
}

}  // namespace telvoro
