#pragma once
// The routes of the automation API, each given its request already admitted.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "automation/api/api.h"

namespace telvoro {

struct ApiCall {
    std::shared_ptr<AutomationContext> context;
    const AutomationRequest& request;
    std::vector<std::string> segments;  // after "agent"
    std::int64_t now = 0;

    [[nodiscard]] const std::string& id() const { return segments.at(1); }
};

// Message texts above this size are refused.
inline constexpr std::size_t kMaxMessageTextBytes = 65536;

ApiError not_found(std::string_view what);
JsonAnswer no_such_endpoint();
// The account as log lines show it: its first 14 characters.
std::string caller_shown(const ApiCall& call);
// The time that names a new message file.
std::int64_t message_name_ms();

JsonAnswer list_automations_route(const ApiCall& call);
JsonAnswer create_automation_route(const ApiCall& call);
JsonAnswer import_automation_route(const ApiCall& call);
JsonAnswer read_automation_route(const ApiCall& call);
JsonAnswer update_automation_route(const ApiCall& call);
JsonAnswer delete_automation_route(const ApiCall& call);
JsonAnswer export_automation_route(const ApiCall& call);

JsonAnswer list_runs_route(const ApiCall& call);
JsonAnswer read_run_route(const ApiCall& call);
JsonAnswer start_run_route(const ApiCall& call);
JsonAnswer cancel_run_route(const ApiCall& call);
JsonAnswer list_messages_route(const ApiCall& call);
JsonAnswer store_message_route(const ApiCall& call);
JsonAnswer secret_names_route(const ApiCall& call);
JsonAnswer put_secrets_route(const ApiCall& call);

}  // namespace telvoro
