#pragma once
// live.json (is the device in use right now, for the installer's update-ready)
// and heartbeat.txt (the run loop's once-a-minute beat).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/json.h"

namespace telvoro {

// What the run loop counts in one cycle.
struct LiveCounts {
    std::uint64_t vipd_clients = 0;
    std::uint64_t agentic_sessions = 0;
    std::uint64_t ssh_sessions = 0;
    std::optional<std::uint32_t> vipd_pid;
    std::optional<std::string> pending;  // "update to {}" or "restart (installer)"
};

struct LiveFile {
    std::uint64_t updated = 0;
    bool live = false;
    std::uint64_t vipd_clients = 0;
    std::uint64_t agentic_sessions = 0;
    std::uint64_t ssh_sessions = 0;
    std::uint64_t idle_for_s = 0;
    std::optional<std::string> pending;
    std::optional<std::uint32_t> vipd_pid;
};

// Compact; "pending" and "vipd_pid" only when present.
OrderedJson to_json(const LiveFile& file);

// The run loop's memory of what it last wrote and since when the device idles.
struct LiveFileState {
    std::optional<std::chrono::steady_clock::time_point> idle_since;
    std::optional<std::chrono::steady_clock::time_point> written_at;  // last successful write
    std::uint64_t written_sum = 0;
    bool written_live = false;
    std::optional<std::string> written_pending;
};

inline constexpr std::chrono::seconds kLiveRewriteAfter{30};

std::filesystem::path live_file_path(const std::filesystem::path& state_dir);

// One cycle's update: writes live.json unless nothing shown changed within
// 30 s of the last successful write. `now` is the Unix time written into the
// file, `mono` the monotonic clock for the idle time and the 30 s rule.
// Failures are silent; returns whether the file was written.
bool write_live_file(const std::filesystem::path& state_dir, LiveFileState& state, const LiveCounts& counts,
                     std::uint64_t now, std::chrono::steady_clock::time_point mono);

// At stop: live.json exists only while an agent runs. Errors are ignored.
void remove_live_file(const std::filesystem::path& state_dir);

struct HeartbeatState {
    std::optional<std::uint64_t> last_attempt;  // Unix seconds
    bool failing = false;                       // the last attempt failed (and was logged)
};

// Due in the first cycle, then when more than 59 s passed since the last
// attempt; never before the device id is known.
bool heartbeat_due(const HeartbeatState& state, bool device_id_known, std::uint64_t now);

// Milliseconds since the epoch as decimal digits; "0" before the epoch.
std::string heartbeat_text(std::chrono::system_clock::time_point now);

// Writes heartbeat.txt; the first failure of a run of failures is logged.
void write_heartbeat(const std::filesystem::path& state_dir, HeartbeatState& state,
                     std::chrono::system_clock::time_point now);

}  // namespace telvoro
