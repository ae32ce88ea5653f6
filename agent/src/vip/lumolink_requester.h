#pragma once
// How Lumo Link reaches the bridge service: every call a POST of the control
// session's fields, this device's id and the call's own members, signed with
// the device's key like the agent's other device requests; and the signalling
// domain a link to a far device is opened on.

#include <chrono>
#include <memory>
#include <string>
#include <stop_token>
#include <string_view>

#include "service/bridge_types.h"
#include "vip/lumo_request_context.h"
#include "vip/lumolink_worker.h"

namespace telvoro::vip {

class BridgeLumoLinkRequester final : public LumoLinkRequester {
public:
    // `holder`, when given, supplies a fresher session of the same device.
    // `stop` ends a call under way (the runner's stop).
    BridgeLumoLinkRequester(const BridgeContext& context, const BridgeSession& session,
                            std::shared_ptr<const BridgeCredentialsSlot> holder,
                            std::chrono::milliseconds limit = kBridgeCallLimit, std::stop_token stop = {});

    Result<LumoLinkAnswer> post_json(std::string_view path, const nlohmann::json& body) override;
    [[nodiscard]] std::string bridge_url() const override;
    Result<std::string> signal_domain(std::string_view owner, std::string_view device_id) override;

private:
    std::shared_ptr<const LumoRequestContext> context_;
    std::chrono::milliseconds limit_;
    std::stop_token stop_;
};

// "<device id>.<owner>": the far device under its owner, each a DNS label
// (letters, digits and inner "-", at most 63 characters); else why not.
Result<std::string> link_signal_domain(std::string_view owner, std::string_view device_id);

}  // namespace telvoro::vip
