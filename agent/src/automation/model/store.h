#pragma once
// The automations folder: one folder per automation holding "automation.json",
// its "work" folder and its trained "output". Every write replaces a file whole
// through a temporary file, so readers take no lock.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "automation/api/api_error.h"
#include "base/error.h"
#include "host/files/run_as.h"

namespace telvoro {

inline constexpr std::size_t kMaxAutomationFileBytes = 4194304;
// What the tree built from one kept file may hold, about; a file that would
// build more is read as unreadable.
inline constexpr std::size_t kMaxAutomationTreeBytes = 4 * kMaxAutomationFileBytes;

// The agent acts in a folder of the automation store (<home>/telvoro/automation/
// <folder>) with the rights of the home's owner, whose programs work there:
// what it makes there is the owner's, and no link the owner plants leads it
// anywhere the owner could not go. For a folder elsewhere, with its own rights.
Result<RunAsOwner> act_in_store_folder(const std::filesystem::path& folder);
// Makes a folder of the store and the levels above it that are missing, the
// home owner's (see make_owner_folders); `exclusive`: EEXIST when it is there.
Status make_store_folder(const std::filesystem::path& folder, bool exclusive = false);

// Reads kept JSON files of the store (see read_automation_json) as
// act_in_store_folder acts in `folder`: the home's owner is looked up once,
// so a walk over many files makes one reader and pays for one look-up. A read
// the owner may not make, or made when the owner could not be looked up or
// taken, reads as unreadable.
class StoreReader {
public:
    explicit StoreReader(const std::filesystem::path& folder);
    [[nodiscard]] std::optional<nlohmann::json> read(const std::filesystem::path& path) const;
    // The store folder's identity on this thread while the guard lives.
    [[nodiscard]] Result<RunAsOwner> act() const;

private:
    Result<std::optional<HomeOwner>> owner_;
};

// <automations>/<id>/automation.json; checks nothing.
std::filesystem::path automation_file_path(const std::filesystem::path& automations_dir, std::string_view id);

// A kept JSON file: a regular file (links followed) of at most 4 MiB holding
// JSON whose tree stays within kMaxAutomationTreeBytes; none for anything else.
// Read in the store folder's way (see StoreReader), looking the owner up for
// this one file, unless the thread already acts as another user, as inside a
// walk's act_in_store_folder.
std::optional<nlohmann::json> read_automation_json(const std::filesystem::path& path);

// The stored definition, or none for an invalid id or an unreadable file.
std::optional<nlohmann::json> load_automation(const std::filesystem::path& automations_dir, std::string_view id);
// Whether load_automation would give a definition, found from the file's text
// alone: its tree is never built.
bool automation_loads(const std::filesystem::path& automations_dir, std::string_view id);
// About the most that reading the kept file at `path` and answering it holds
// (its text, its tree and the answer's text), from its size: what a caller
// without Owner access waits its memory turn for.
std::size_t kept_json_answer_memory(const std::filesystem::path& path);

// Every definition that loads, by lower-cased name, then by id.
std::vector<nlohmann::json> list_automations(const std::filesystem::path& automations_dir);

// Gives a checked definition its id ("a-" and six hex digits), creator and
// times, and stores it with its "work" folder, in the store folder's way (see
// act_in_store_folder). Holds `store_lock` throughout.
std::expected<nlohmann::json, ApiError> create_automation(const std::filesystem::path& automations_dir,
                                                          std::mutex& store_lock, nlohmann::json definition,
                                                          std::string_view account, std::int64_t now);

// The definition with "execution" and "promptHint" added for an answer.
nlohmann::json with_derived_fields(const std::filesystem::path& automations_dir, nlohmann::json record);
// Sets those two members of `into` from the definition (both null for one
// without a valid id), for answers that show them without the definition.
void put_derived_fields(const std::filesystem::path& automations_dir, const nlohmann::json& record,
                        nlohmann::json& into);

// Removes a folder tree, or a file or link itself; a missing path is no error.
Status remove_path_if_exists(const std::filesystem::path& path);

}  // namespace telvoro
