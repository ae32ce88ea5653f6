#pragma once
// An automation's runs, newest first, and the files of one run: listed, and
// served one at a time to the apps without ever leaving the run's folder.
// In a home, all of it is read as the home's owner (see act_in_store_folder).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "automation/api/api_error.h"
#include "base/files.h"

namespace telvoro {

inline constexpr std::size_t kMaxRunFileBytes = 1048576;
inline constexpr std::size_t kMaxRunFilePathBytes = 512;
inline constexpr int kMaxRunFileDepth = 4;
inline constexpr std::size_t kMaxRunFileEntries = 500;

// At most `limit` run records of the automation, newest first.
std::vector<nlohmann::json> list_runs(const std::filesystem::path& runs_dir, std::string_view automation_id,
                                      std::size_t limit);

// Adds {"path", "size"} for each regular file below `folder` (links skipped),
// at most four folder levels down; stops reading folders at 500 entries.
void list_run_files(const std::filesystem::path& run_folder, const std::filesystem::path& folder, int depth,
                    std::vector<nlohmann::json>& list);
// The files of a run folder sorted by path.
std::vector<nlohmann::json> run_files_sorted(const std::filesystem::path& run_folder);

// The components of a request's file path, or none when it is not a plain
// relative path (absolute, "..", a leading ".", a backslash or NUL, too long).
std::optional<std::vector<std::string>> run_file_components(std::string_view path);

struct RunFileText {
    std::string content_type;
    std::string text;  // UTF-8, invalid bytes replaced
    bool truncated = false;
};

// A file of the run folder, opened and not yet read: `fd` none for a regular
// file that could not be opened, which reads as empty.
struct OpenedRunFile {
    std::string content_type;
    std::shared_ptr<UniqueFd> fd;
};
// Every refusal of read_run_file, decided without reading.
std::variant<OpenedRunFile, ApiError> open_run_file(const std::filesystem::path& run_folder, std::string_view path);
// Its first 1 MiB.
RunFileText read_opened_run_file(const OpenedRunFile& opened);

// One file of the run folder. Every component is opened without following a
// link, so a link swapped in meanwhile by the run itself is never followed,
// and a file with more than one name is not served.
std::variant<RunFileText, ApiError> read_run_file(const std::filesystem::path& run_folder, std::string_view path);

}  // namespace telvoro
