#pragma once
// The record of every run, "run.json" in the run's own folder
// <runs>/<automation id>/<run id>/: what the apps show of a run, what results
// and notices are built from, and what is read again after a restart. In a
// home, the run folders and records are written and read as the home's owner
// (see act_in_store_folder).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace telvoro {

inline constexpr std::size_t kKeptRuns = 50;
inline constexpr std::size_t kMaxRunErrorBytes = 2000;

// The folders a run's record touches.
struct RunFolders {
    std::filesystem::path automations_dir;
    std::filesystem::path runs_dir;
};

// One accepted run, as the queue knows it.
struct RunRef {
    std::string automation_id;
    std::string run_id;
    std::string session_id;
};

struct RunTokens {
    std::uint64_t in = 0;
    std::uint64_t out = 0;
};

struct RunResult {
    std::optional<std::string> summary;
    std::optional<RunTokens> tokens;
    bool tool_error = false;  // the tool reported an error
};

// What closing a run sets off beyond its record; each may be left empty.
struct RunEndHooks {
    // push notice: (session id or automation id, title, "done" | "error")
    std::function<void(const std::string&, const std::string&, const std::string&)> push;
    std::function<void(const std::string& automation_id, const std::string& run_id)> deliver;
    std::function<void(const std::string& automation_id, const std::string& run_id)> report;
    // True while the run is still in the queue: pruning leaves it alone.
    std::function<bool(const std::string& run_id)> is_queued;
};

std::filesystem::path run_dir(const std::filesystem::path& runs_dir, std::string_view automation_id,
                              std::string_view run_id);
std::filesystem::path run_record_path(const std::filesystem::path& runs_dir, std::string_view automation_id,
                                      std::string_view run_id);

// A fresh run id "r-YYYYMMDD-HHMM-n" (local time) whose folder this call
// created: the folder is claimed exclusively, so two starts in one minute
// never share an id. Creates the automation's runs folder when missing.
Result<std::string> new_run_id(const std::filesystem::path& runs_dir, std::string_view automation_id,
                               std::int64_t now);
// The id text for a local time and number, without touching the disk.
std::string run_id_text(std::int64_t now, std::int64_t utc_offset, unsigned number);

// The record as an object; none for bad ids or a file that is not a record.
std::optional<nlohmann::json> read_run_record(const std::filesystem::path& runs_dir, std::string_view automation_id,
                                              std::string_view run_id);

// The folders of the `limit` newest readable records of the automation,
// newest first (by queue time, then run number). What the walk keeps is
// those `limit` keys, never the records.
std::vector<std::string> newest_run_folders(const std::filesystem::path& runs_dir, std::string_view automation_id,
                                            std::size_t limit);
// What `pick` takes of the newest readable record, keeping nothing else of
// it; none when there is no such record.
std::optional<nlohmann::json> newest_run_part(const std::filesystem::path& runs_dir, std::string_view automation_id,
                                              const std::function<nlohmann::json(const nlohmann::json&)>& pick);
// Those records, each read again (one gone meanwhile is left out).
std::vector<nlohmann::json> list_run_records(const std::filesystem::path& runs_dir, std::string_view automation_id,
                                             std::size_t limit);

// Reads run.json (an empty object when unreadable), lets `change` edit it and
// writes it back.
Status update_run_record(const std::filesystem::path& runs_dir, std::string_view automation_id,
                         std::string_view run_id, const std::function<void(nlohmann::json&)>& change);

// Keeps the 50 newest runs; older folders go unless their run is still queued.
void prune_old_runs(const std::filesystem::path& runs_dir, std::string_view automation_id,
                    const std::function<bool(const std::string& run_id)>& is_queued);

// Closes a run with its final status, then sends its push notice, delivery and report.
void finish_run_record(const RunFolders& folders, const RunRef& run, std::string_view status,
                       std::optional<int> exit_code, const RunResult& result,
                       std::optional<std::string_view> error, std::int64_t now, const RunEndHooks& hooks);

// Records a run refused before it was queued, so the account sees the refusal;
// gives its run id (empty when none could be claimed).
std::string record_failed_run(const RunFolders& folders, std::string_view automation_id, std::string_view kind,
                              std::string_view trigger, std::string_view error, std::int64_t now,
                              const RunEndHooks& hooks);

// The push notice at the end of a run, when the automation asks for pushes.
void notify_run_push(const RunEndHooks& hooks, const nlohmann::json& automation, std::string_view session_id,
                     std::string_view status);

}  // namespace telvoro
