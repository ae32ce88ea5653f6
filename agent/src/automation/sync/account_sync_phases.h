#pragma once
// The pieces of the account sync that its files share; not for other callers.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "automation/sync/account_sync.h"
#include "base/clock.h"

namespace telvoro {

// What the sync keeps per context beyond the context's own members.
struct SyncRuntime {
    std::atomic<bool> running{false};
    std::mutex body;  // one sync body at a time
    std::mutex gate_lock;
    std::map<std::string, std::pair<MonoTime, AutomationRights>> gate_cache;
};

std::shared_ptr<SyncRuntime> sync_runtime(const std::shared_ptr<AutomationContext>& context);

// A JSON integer that fits a signed 64-bit number.
std::optional<std::int64_t> json_rev(const nlohmann::json& value);
// The object's member, or null.
const nlohmann::json& member_or_null(const nlohmann::json& object, std::string_view key);
// The answer's "error" when it is text.
std::optional<std::string> answer_error(const nlohmann::json& answer);

struct PushCounts {
    std::size_t pushed = 0;
    std::size_t conflicts = 0;
};
Result<PushCounts> push_local_changes(AutomationContext& context);

struct PullCounts {
    std::size_t applied = 0;
    std::size_t deleted = 0;
};
Result<PullCounts> pull_account_changes(const std::shared_ptr<AutomationContext>& context, bool from_start);

void retry_pending_reports(AutomationContext& context);

}  // namespace telvoro
