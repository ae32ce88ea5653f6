#pragma once
// What the device keeps of its sync with the account ("automation-backend.json"
// in the automation state folder), and the marks the automation API leaves in
// it when a backend-stored automation is changed or deleted on the device.

#include <cstdint>
#include <filesystem>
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
// has a field of the wrong type.
SyncState read_sync_state(const std::filesystem::path& file);
// Rewrites the file whole, its folder created first.
Status write_sync_state(const std::filesystem::path& file, const SyncState& state);

// Asks the account sync to run soon.
void wake_automation_sync(AutomationContext& context);

// After a definition was created or changed: a backend-stored one becomes due
// for a push; one moved from the account to the device leaves a tombstone.
void mark_changed_for_sync(AutomationContext& context, const nlohmann::json* previous, const nlohmann::json& next);

// After a backend-stored definition with `rev` was deleted on the device.
void mark_deleted_for_sync(AutomationContext& context, const std::string& id, std::int64_t rev);

}  // namespace telvoro
