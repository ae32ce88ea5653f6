/*
 * Builds the signed headers for a device_self request, posts it through the given curl runner and
 * parses the reply. A failed run keeps its own error, while a bad status or body gets a
 * device_self text.
 */
#include "service/device_self.h"

#include <fmt/format.h>

#include "base/clock.h"
#include "service/signing.h"

namespace telvoro {

HeaderList device_self_headers(const DeviceContext& context, std::string_view body_text,
                               std::uint64_t timestamp) {
    HeaderList headers{
        {"Authorization", fmt::format("Bearer {}", context.api_key)},
        {"apikey", context.api_key},
    };
    for (auto& header :
         sign_device_request(context, "device_self", context.user_id, timestamp, body_text)) {
        headers.push_back(std::move(header));
    }
    return headers;
}

Result<Json> post_device_self(const DeviceContext& context, const Json& body,
                              const CurlRunner& run) {
    // Serialised once and used for both signature and POST: writing the JSON a second time for
    // either could give bytes the signature does not match.
    const std::string body_text = to_wire_json(body);
    const auto headers = device_self_headers(context, body_text, unix_now_unsigned());
    auto answer = curl_post_json(context.device_self_url, headers, body_text, run);
    if (!answer) return std::unexpected(answer.error());
    if (answer->status < 200 || answer->status >= 300) {
        return fail(fmt::format("device_self {}", answer->status));
    }
    auto parsed = parse_json(answer->body);
    if (!parsed) return fail("device_self: not JSON");
    return std::move(*parsed);
}

}  // namespace telvoro
