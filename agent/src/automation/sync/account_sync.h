#pragma once
// Keeping account-stored automations ("storage": "backend") in step with the
// user's account: local changes and deletions pushed, the account's changes
// pulled since a cursor, run reports sent (and re-sent), and the account asked
// who may run automations here. Every call is a signed device_self action
// through the context's AutomationTransport.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace telvoro {

struct AutomationContext;

inline constexpr std::string_view kNoBackend = "the Telvoro backend is not reachable from this agent";
inline constexpr std::int64_t kSyncPeriodSeconds = 600;
inline constexpr std::size_t kMaxPendingReports = 50;

// One account action: the body's members plus "action", through the context's
// transport. A text "error" in the answer is left to the caller.
Result<nlohmann::json> send_account_action(const AutomationContext& context, std::string_view action,
                                           const nlohmann::json& body);

// Asks for a sync on the "automation-sync" thread; requests made while one
// runs cause exactly one more. Does nothing without an account transport.
void spawn_automation_sync_thread(const std::shared_ptr<AutomationContext>& context);
// The same for a context known only by reference (one the process still holds).
void wake_known_sync(AutomationContext& context);

// One sync attempt with its bookkeeping ("lastSyncAt", "lastError"), one at a time.
Status run_backend_sync(const std::shared_ptr<AutomationContext>& context);

struct SyncCounts {
    std::size_t pushed = 0;
    std::size_t conflicts = 0;
    std::size_t applied = 0;
    std::size_t deleted = 0;
};
// The push, pull and report phases.
Result<SyncCounts> sync_with_account(const std::shared_ptr<AutomationContext>& context);

// The user-facing text of a push result code.
std::string push_error_text(std::string_view code);

// {"automationId": id, "run": the record's reportable members}.
nlohmann::json build_run_report_body(std::string_view automation_id, const nlohmann::json& run);
// Starts the "automation-report" thread for a finished run of an account-stored automation.
void spawn_run_report(const std::shared_ptr<AutomationContext>& context, const std::string& automation_id,
                      const std::string& run_id);
// Sends one report; a failure keeps the run for the next sync (at most 50 kept).
void send_run_report(AutomationContext& context, const std::string& automation_id, const std::string& run_id,
                     const nlohmann::json& body);

struct AutomationRights {
    bool may_run = false;
    bool is_owner = false;
};
inline constexpr std::chrono::seconds kGateCacheAge{60};
// Whether a user may run automations on this device, and whether as owner;
// answers are kept a minute per user.
Result<AutomationRights> automation_gate(const std::shared_ptr<AutomationContext>& context, std::string_view user);

}  // namespace telvoro
