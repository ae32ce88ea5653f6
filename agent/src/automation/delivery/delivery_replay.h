#pragma once
// The replay copy: a trained automation run in replay style leaves its result
// files somewhere below the automation's work folder; delivery copies the
// newest of them into the run folder so the run shows what the replay made.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace telvoro {

inline constexpr std::size_t kMaxCopiedResultBytes = 204800;

struct FoundResultPage {
    std::filesystem::path path;
    std::int64_t mtime_sec = 0;
    std::int64_t mtime_nsec = 0;
};

// The regular file named "result.html" with the latest modification time at
// most three levels below `work_dir`; "node_modules" folders and symbolic
// links are not entered. On equal times the first found is kept.
std::optional<FoundResultPage> find_newest_result_page(const std::filesystem::path& work_dir);

// A run's "startedAt" ("YYYY-MM-DDTHH:MM:SS...", UTC) as Unix seconds; none
// when it does not read as such.
std::optional<std::int64_t> parse_started_at(std::string_view text);

// True when something (a link included, not followed) is at the path.
bool entry_exists(const std::filesystem::path& path);

// A result file a run (or its trained program) left in a folder it writes to,
// read only when it is that folder's own: a regular file with one name, not a
// link (the run could point one at any file the agent may read, and the page
// goes out by mail), at most `max_bytes`; a FIFO planted there is not waited on.
Result<std::string> read_left_result_file(const std::filesystem::path& path, std::size_t max_bytes);

// Copies "result.json" and "result.html" from the found page's folder into
// `run_folder` when the page is not older than the run's start; each file only
// as read_left_result_file takes it, at most 200 KiB. Failures are ignored.
void copy_replay_results(const std::filesystem::path& work_dir, const std::filesystem::path& run_folder,
                         std::string_view started_at);

}  // namespace telvoro
