#pragma once
// What the device keeps of its sync with the account ("automation-backend.json"
// in the automation state folder), and the marks the automation API leaves in
// it when a backend-stored automation is changed or deleted on the device.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace telvoro {

struct AutomationContext;

struct SyncState {
    std::uint64_t cursor = 0;
    std::optional<std::string> last_sync_at;
    std::optional<std::string> last_error;
    std::set<std::string> dirty;
    std::map<std::string, std::int64_t> tombstones;
    std::map<std::string, std::string> errors;
    std::vector<std::pair<std::string, std::string>> reports;  // (automation id, run id), oldest first
    std::set<std::string> plaintext;
};

// The whole state; the empty state for a file that is missing, unreadable or
// has a field of the wrong type. For showing the state only: a change reads
// through read_sync_state_for_change.
SyncState read_sync_state(const std::filesystem::path& file);
// Rewrites the file whole, its folder created first.
Status write_sync_state(const std::filesystem::path& file, const SyncState& state);

// The state for a read-modify-write under the context's sync_lock. A file
// that is present but damaged is moved aside to "<file>.unreadable-<now>" and
// logged, so the rewrite cannot silently drop its tombstones; when it cannot
// be moved aside the change is refused.
Result<SyncState> read_sync_state_for_change(const std::filesystem::path& file, std::int64_t now);

// One read-modify-write of the context's state under its sync_lock; a failed
// read or write is logged and the change lost.
void update_sync_state(AutomationContext& context, const std::function<void(SyncState&)>& change);

// Asks the account sync to run soon: a running sync thread picks the wish up,
// else one is started for a context the sync knows, else the scheduler's next
// tick starts it.
void wake_automation_sync(AutomationContext& context);

// After a definition was created or changed: a backend-stored one becomes due
// for a push; one moved from the account to the device leaves a tombstone.
void mark_changed_for_sync(AutomationContext& context, const nlohmann::json* previous, const nlohmann::json& next);

// After a backend-stored definition with `rev` was deleted on the device.
void mark_deleted_for_sync(AutomationContext& context, const std::string& id, std::int64_t rev);

}  // namespace telvoro
