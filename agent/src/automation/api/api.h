#pragma once
// The automation API of the local host: every request under /agent/automations
// (and /agent/automation) comes here on the host's blocking pool. A run file
// is answered as it is; everything else is a status with a JSON body.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "automation/api/api_error.h"
#include "base/json.h"
#include "host/routes/route_neighbours.h"

namespace telvoro {

struct AutomationContext;

struct AutomationRequest {
    std::string method;
    std::string path;  // without the query
    QueryMap query;
    Json body;  // null when there is none or it is not JSON
    std::size_t body_length = 0;
    std::string account;
    CallerAccess access = CallerAccess::ReadOnly;
};

// The body of the host's blocking task for one automation request.
AutomationAnswer serve_automation_request(const std::shared_ptr<AutomationContext>& context,
                                          const AutomationCall& call, std::int64_t now);

// The router's operation for automation requests, on the real clock, while
// the context lives; 404 "no such endpoint" once it is gone.
std::function<AutomationAnswer(const AutomationCall&, HostContext&)> automation_request_handler(
    std::weak_ptr<AutomationContext> context);

// Every route but the run file.
JsonAnswer route_automation_api(const std::shared_ptr<AutomationContext>& context,
                                const AutomationRequest& request, std::int64_t now);

Json error_body(std::string_view code, std::string_view message);
JsonAnswer error_answer(const ApiError& error);

// A definition as it will be stored, refused for a caller below owner when it
// wants full access.
std::expected<Json, ApiError> check_definition(AutomationContext& context, const Json& body, CallerAccess access);

}  // namespace telvoro
