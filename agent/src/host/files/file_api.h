#pragma once
// The file API's operations: one job in, one status and JSON answer out.
// Blocking; callers run it on the blocking pool.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <sys/types.h>

#include "base/clock.h"
#include "base/json.h"
#include "host/files/file_answer.h"
#include "host/files/path_admission.h"
#include "host/files/run_as.h"

namespace telvoro {

struct FileJob {
    FileHostDescription description;
    FileAccount account;
    std::string method;     // "GET" and "POST" are served
    std::string operation;  // the path after "/files/v1/"
    QueryMap query;
    Json body;                      // null when there was no JSON body
    const Clock* clock = nullptr;  // names in the trash; the real clock when none
};

// Builds the job's sandbox, admits every path, acts and answers; the whole
// operation runs as the owner of the account's home folder (see RunAsOwner).
FileAnswer run_file_operation(const FileJob& job);

// An operation cut into short steps (a folder's listing, a file's hash):
// each call does one step, as the home's owner, and gives the answer once the
// operation is done. It holds what it works on between steps.
using FileSteps = std::function<std::optional<FileAnswer>()>;

// A folder's listing in steps, whose memory may be taken before its entries
// are held: `count` steps go over the folder's names, keeping none, and give
// the bytes its entries will hold; `read` steps then read the folder from its
// first name and give the answer, the same bytes whether it was counted first
// or not. `count` runs to its end before `read`, or not at all.
struct ListingSteps {
    std::function<std::optional<std::size_t>()> count;
    FileSteps read;
};
using FileStart = std::variant<FileAnswer, FileSteps, ListingSteps>;

// run_file_operation, with a listing and a hash left in steps; their answers
// are the same bytes.
FileStart start_file_operation(const FileJob& job);
// Runs what start_file_operation gave to its answer, on this thread.
FileAnswer finish_file_operation(FileStart start);
// What one step reads at most: entries of a folder, bytes of a file.
inline constexpr std::size_t kListStepEntries = 1024;
inline constexpr std::uint64_t kHashStepBytes = 8 * 1024 * 1024;

// admit_path of param_text for the key; a missing parameter is refused "empty".
PathAdmission path_param(const FileSandbox& sandbox, const Json& body, const QueryMap& query,
                         const std::string& key);

// Unsigned octal permission bits up to 07777 with an optional leading "+".
std::optional<mode_t> parse_octal_mode(std::string_view text);

// The operations on paths that admission has already given. Each opens what
// it acts on beneath its root again, so a path changed in between is refused.
FileAnswer list_admitted(const FileSandbox& sandbox, const std::string& path);
FileAnswer stat_admitted(const FileSandbox& sandbox, const std::string& path);
FileAnswer hash_admitted(const FileSandbox& sandbox, const std::string& path);
FileAnswer mkdir_admitted(const FileSandbox& sandbox, const std::string& path);
FileAnswer rename_admitted(const FileSandbox& sandbox, const std::string& from, const std::string& to);
FileAnswer chmod_admitted(const FileSandbox& sandbox, const std::string& path, mode_t mode);

}  // namespace telvoro
