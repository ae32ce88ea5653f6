#pragma once
// The bridge context of one Lumo-out or join request: where the bridge is,
// which device asks and with which session, and the signed-session POST both
// use to talk to the bridge. Also the URL rewriting join needs for a worker's
// channel.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <iterator>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "core/deployment.h"
#include "service/bridge_types.h"

namespace telvoro::vip {

struct LumoRequestContext {
    std::string bridge_base_url;  // without trailing "/"
    std::string device_id;
    BridgeSession session;  // the control session's at the time of the request
    // Where a fresher session may be read; none in a context without one.
    std::shared_ptr<const BridgeCredentialsSlot> session_holder;
    // When set, every call also carries the device's signature over its body
    // (the path without its "/" as the call name, `user_id` as the user).
    std::shared_ptr<const DeviceContext> signer;
    std::string user_id;
};

std::shared_ptr<const LumoRequestContext> new_request_context(
    const BridgeContext& bridge, const BridgeSession& session,
    std::shared_ptr<const BridgeCredentialsSlot> session_holder);

// The holder's session with the configuration it belongs to, or none.
std::optional<BridgeCredentials> current_bridge_session(const BridgeCredentialsSlot& holder);

struct BridgeCallAnswer {
    std::uint16_t status = 0;
    std::string body;
    Json json;  // null when the body is not JSON
};

inline constexpr std::chrono::milliseconds kBridgeCallLimit{20'000};

// POST "{bridge base URL}{path}" with the session fields, "deviceid" and then
// `fields` (which replace members of the same name), signed when the context
// has a signer. Errors are transport errors, or "no runtime"; a `stop` asked
// for while it waits ends it at once ("operation canceled").
Result<BridgeCallAnswer> post_bridge_call(const LumoRequestContext& context, std::string_view path,
                                          const Json& fields, std::chrono::milliseconds limit = kBridgeCallLimit,
                                          const std::stop_token& stop = {});

// The service's worker domains, where a worker URL is rewritten to the
// bridge's own "/signal" endpoint (deployment values).
inline const std::vector<std::string>& default_worker_domain_suffixes() {
    static const std::vector<std::string> suffixes(std::begin(deployment::kWorkerDomainSuffixes),
                                                   std::end(deployment::kWorkerDomainSuffixes));
    return suffixes;
}

// A worker URL on one of the worker domains as the bridge host's "/signal"
// with its domain label and the URL's other parameters; any other URL unchanged.
std::string build_signal_url(std::string_view bridge_base_url, std::string_view worker_url,
                             const std::vector<std::string>& worker_suffixes = default_worker_domain_suffixes());

// The URL with `key` set to the percent-encoded `value` (any earlier value dropped).
std::string set_url_query_param(std::string_view url, std::string_view key, std::string_view value);

// Whether a worker URL's scheme may be used: "wss://" always, "ws://" only when
// TELVORO_AGENT_ALLOW_INSECURE_URLS is "1" (a user ticket may travel on it).
bool worker_url_scheme_accepted(std::string_view url);

}  // namespace telvoro::vip
