#pragma once
// restarts.json: the agent's recent starts with their reasons, whether the
// current run still runs, how the last one ended, and when a watchdog gave up.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace telvoro {

enum class StartReason { start, update, crash, watchdog, boot };

// "start", "update", "crash", "watchdog", "boot".
std::string_view start_reason_name(StartReason reason);
std::optional<StartReason> parse_start_reason(std::string_view name);

struct StartEntry {
    std::uint64_t at = 0;
    StartReason reason = StartReason::start;
};

struct Journal {
    std::uint32_t schema = 0;
    bool running = false;
    std::optional<std::string> exit;  // "stop" or "update"
    std::optional<std::uint64_t> withheld_at;
    std::vector<StartEntry> starts;  // oldest first
    std::vector<std::uint64_t> gave_up;
};

OrderedJson to_json(const Journal& journal);
// Any missing key, wrong type or unknown reason name is an error.
Result<Journal> journal_from_json(const Json& value);

struct RestartSummary {
    std::uint32_t last1h = 0;
    std::uint32_t last24h = 0;
    std::uint64_t lastStartAt = 0;
    StartReason lastReason = StartReason::start;
    std::optional<std::uint64_t> watchdogGiveUpAt;
};

// Keys sorted, "watchdogGiveUpAt" only when there is one.
Json to_json(const RestartSummary& summary);

inline constexpr std::uint64_t kJournalKeepSeconds = 172800;  // 48 hours
inline constexpr std::size_t kJournalMaxStarts = 512;

std::filesystem::path restart_journal_path(const std::filesystem::path& state_dir);

// The journal, or the empty one when the file is missing or unusable.
Journal read_journal(const std::filesystem::path& state_dir);
// Through "restarts.json.tmp" and a rename; failures are ignored.
void write_journal(const std::filesystem::path& state_dir, const Journal& journal);

// Classifies a start against the journal, appends it and prunes old entries.
StartReason add_start(Journal& journal, std::uint64_t now, std::uint64_t uptime);

// Reads, classifies, records and writes the start; returns its reason.
StartReason record_agent_start(const std::filesystem::path& state_dir, std::uint64_t now, std::uint64_t uptime);

// Marks the run ended with the cause ("stop" or "update").
void record_agent_exit(const std::filesystem::path& state_dir, std::string_view cause);

// Sets or clears withheld_at; writes only when that changes the journal.
void set_watchdog_withheld(const std::filesystem::path& state_dir, bool withheld, std::uint64_t now);

// None when no start is recorded.
std::optional<RestartSummary> summarize_restart_journal(const Journal& journal, std::uint64_t now);

}  // namespace telvoro
