#pragma once
// The Lumo-in statistics: tel-vipd's client records turned into per-hour
// figures (bytes per minute, devices, connections, busiest targets and
// internet destinations, per-client figures, daily counts) and the hour
// summaries waiting to be pushed. Kept in memory only; a restart starts empty.
//
// Every function below except the line callback expects the caller to hold
// the shared record's lock.

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "vip/vipd_control.h"

namespace telvoro {

struct FlowEntry {
    std::string t;
    std::uint64_t p = 0;
    std::uint64_t in = 0;
    std::uint64_t out = 0;
    std::uint64_t c = 0;
};

// Keyed by "{t}:{p}"; at most kMaxFlowEntries, the least busy evicted.
using FlowMap = std::map<std::string, FlowEntry>;

struct MinuteStats {
    std::int64_t minute = 0;  // start, a multiple of 60
    std::uint64_t in = 0;
    std::uint64_t out = 0;
    std::uint64_t inet_in = 0;
    std::uint64_t inet_out = 0;
    std::set<std::string> devices;
};

struct ClientStats {
    std::uint64_t in = 0;
    std::uint64_t out = 0;
    std::uint64_t refused = 0;
    bool internet = false;
    FlowMap targets;
};

inline constexpr std::size_t kMaxFlowEntries = 50;
inline constexpr std::size_t kMaxHourClients = 16;
inline constexpr std::size_t kMaxQueuedSummaries = 3;
inline constexpr std::int64_t kMinutesKeptFor = 7200;

struct LumoStats {
    std::optional<std::int64_t> hour;  // start of the current hour
    std::optional<std::int64_t> day;   // Unix seconds / 86400
    std::deque<MinuteStats> minutes;   // oldest first
    std::map<std::uint64_t, std::pair<std::uint64_t, std::uint64_t>> traffic;  // client: (in, out)
    std::map<std::uint64_t, std::string> clients;                              // client: identity
    FlowMap hour_targets;
    FlowMap hour_internet;
    std::uint64_t hour_connections = 0;
    std::set<std::string> hour_devices;
    std::uint64_t hour_refused = 0;
    std::map<std::string, ClientStats> hour_clients;  // byte order of the identity
    std::set<std::string> day_devices;
    std::uint64_t day_connections = 0;
    std::map<std::int64_t, Json> queue;  // hour start: summary
    bool dirty = false;
};

// The one record of a run, shared by the supervisor's line callback, the
// monitor tick and the reporter.
struct SharedLumoStats {
    std::mutex mutex;
    LumoStats stats;
};

// Applies the status record in one daemon output line, if it carries one.
void apply_lumostats_line(LumoStats& stats, std::string_view line, std::int64_t now);

// The supervisor's output-line callback: each line applied under the lock.
VipdLineCallback lumostats_line_callback(std::shared_ptr<SharedLumoStats> shared,
                                         const Clock& clock = real_clock());

// Moves to the current hour and day, queueing the summary of an hour that ended.
void roll_lumostats_period(LumoStats& stats, std::int64_t now);

// The summary of the hour starting at `hour`.
Json summarise_lumostats_hour(const LumoStats& stats, std::int64_t hour);

void queue_hour_summary(LumoStats& stats, std::int64_t hour, Json summary);
// Puts a summary taken earlier back, unless a summary of its hour is queued;
// one whose "hour" cannot be read back is dropped.
void requeue_hour_summary(LumoStats& stats, const Json& summary);
// Empties the queue; oldest first.
std::vector<Json> take_queued_summaries(LumoStats& stats);

// The monitor tick's statistics step: roll, queue the current hour's figures
// so far when anything changed, and take the queue.
std::vector<Json> lumostats_tick_step(LumoStats& stats, std::int64_t now);

// A flow's destination as the statistics count it: a network of an address
// (/24, /48), or the registered part of a host name.
std::string internet_destination(std::string_view target);

// Adds the flow to its entry; beyond the bound the least busy entry goes.
void merge_flow(FlowMap& map, const FlowEntry& flow);

}  // namespace telvoro
