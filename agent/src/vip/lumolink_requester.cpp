/*
 * Sends Lumo Link calls through one request context that is built at construction and then shared
 * as const, so every post uses the same signer, time limit and stop token. The signalling domain
 * is worked out locally from the two names, without a call to the bridge.
 */
#include "vip/lumolink_requester.h"

#include <algorithm>

#include <fmt/format.h>

namespace telvoro::vip {

namespace {

constexpr std::size_t kMaxLabel = 63;

bool is_dns_label(std::string_view text) {
    if (text.empty() || text.size() > kMaxLabel || text.front() == '-' || text.back() == '-') return false;
    // The ranges are spelled out, so the result does not depend on the locale and a byte outside
    // ASCII is refused.
    return std::ranges::all_of(text, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    });
}

std::shared_ptr<const LumoRequestContext> signed_context(const BridgeContext& bridge, const BridgeSession& session,
                                                         std::shared_ptr<const BridgeCredentialsSlot> holder) {
    // A copy is made because the signer and user id must be set before the context is shared as
    // const.
    auto context = std::make_shared<LumoRequestContext>(*new_request_context(bridge, session, std::move(holder)));
    context->signer = bridge.device;
    context->user_id = bridge.user_id;
    return context;
}

}  // namespace

BridgeLumoLinkRequester::BridgeLumoLinkRequester(const BridgeContext& context, const BridgeSession& session,
                                                 std::shared_ptr<const BridgeCredentialsSlot> holder,
                                                 std::chrono::milliseconds limit, std::stop_token stop)
    : context_(signed_context(context, session, std::move(holder))), limit_(limit), stop_(std::move(stop)) {}

Result<LumoLinkAnswer> BridgeLumoLinkRequester::post_json(std::string_view path, const nlohmann::json& body) {
    // The HTTP status is handed on unjudged; decode_answer tells 404 from other codes.
    auto answer = post_bridge_call(*context_, path, body, limit_, stop_);
    if (!answer) return std::unexpected(answer.error());
    return LumoLinkAnswer{answer->status, std::move(answer->body)};
}

std::string BridgeLumoLinkRequester::bridge_url() const { return context_->bridge_base_url; }

Result<std::string> BridgeLumoLinkRequester::signal_domain(std::string_view owner, std::string_view device_id) {
    return link_signal_domain(owner, device_id);
}

Result<std::string> link_signal_domain(std::string_view owner, std::string_view device_id) {
    // Checking before joining keeps a dot in either part from adding a label: "d-1" and "ab" give
    // "d-1.ab", while "a.b" is refused.
    if (!is_dns_label(owner) || !is_dns_label(device_id)) {
        return fail("lumoLinkTicket: the owner or device id cannot name a signalling domain");
    }
    return fmt::format("{}.{}", device_id, owner);
}

}  // namespace telvoro::vip
