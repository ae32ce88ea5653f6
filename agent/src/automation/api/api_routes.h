#pragma once
// The routes of the automation API, each given its request already admitted.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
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

// The automation's messages in name order, each read when its turn comes and
// given as the text of what `shown` makes of it; a window of names is held at
// a time, never every message. None once they are all given or `stop` ends the work.
std::function<std::optional<std::string>()> message_items(const std::filesystem::path& automations_dir,
                                                          std::string id, std::stop_token stop,
                                                          std::function<Json(Json)> shown);
// What a message listing holds at most: a window of names, one message's text and tree.
std::size_t message_list_memory();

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
