#pragma once
// One request on its way through the router, shared by the router's own
// files (the main road, the file routes and the attach route).

#include <memory>
#include <optional>
#include <string>

#include "host/caller_admission.h"
#include "host/request.h"
#include "host/router.h"

namespace telvoro {

struct RouteExchange {
    std::shared_ptr<HostConnection> connection;
    std::shared_ptr<const RouterSetup> router;
    HostRequest request;
    std::optional<std::string> credential;  // the x-telvoro-account header
    bool loopback = false;
};

// An admitted caller, as the handlers see it.
struct AdmittedCaller {
    std::optional<std::string> account_id;
    CallerAccess access = CallerAccess::ReadOnly;
    std::optional<DeviceRights> device;  // set by a device admission
};

// 500 AGENT-INTERNAL "the request failed".
void answer_failed_task(const std::shared_ptr<HostConnection>& connection);

// The "/agent/attach" road: upgrade headers, gate, 101, then the session.
void serve_attach_route(const std::shared_ptr<RouteExchange>& exchange);

// The file routes, for a caller the router has admitted.
void serve_router_file_route(const std::shared_ptr<RouteExchange>& exchange, const AdmittedCaller& caller);

}  // namespace telvoro
