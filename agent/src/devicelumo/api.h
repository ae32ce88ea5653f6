#pragma once
// Signed requests to the Device Lumo API: the signed text, the headers, one
// blocking POST per call, and what the enrolment and the service loop make of
// a failed call.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.h"
#include "base/json.h"
#include "core/deployment.h"
#include "devicelumo/device_key.h"
#include "service/http_client.h"

namespace telvoro::devicelumo {

// Built-in base of the Device Lumo API, used when neither the option nor the
// environment names one.
inline constexpr std::string_view kDefaultApiUrl = deployment::kDeviceLumoApiUrl;

// Largest request body sent; a longer one is refused before sending.
inline constexpr std::size_t kMaxRequestBody = 8192;

// The longest wait a Retry-After may ask for: one day.
inline constexpr std::uint64_t kMaxRetryAfter = 86'400;

// Sends one prepared POST and gives the answer or the client's error text.
using LumoTransport = std::function<Result<HttpAnswer>(const HttpRequest&)>;

// The agent's own HTTPS client on a runtime made for the one call.
Result<HttpAnswer> send_over_https(const HttpRequest& request);

struct LumoApiClient {
    std::string base_url;  // trimmed, no trailing "/"
    std::function<std::uint64_t()> clock;  // Unix seconds
    LumoTransport transport = send_over_https;
};

struct LumoApiError {
    std::string code;
    std::string message;
    std::optional<std::uint32_t> retry_after;
    std::uint16_t status = 0;
};

struct LumoAnswer {
    Json body;  // null when the body was not JSON
};
struct LumoNotReached {
    std::string error;
};
struct LumoRefused {
    LumoApiError error;
};
using LumoApiResult = std::variant<LumoAnswer, LumoNotReached, LumoRefused>;

enum class LumoErrorClass { retry, slow_retry, unknown_device, key_in_use, refused };

std::string build_string_to_sign(std::string_view method, std::string_view path, std::string_view request_id,
                                 std::string_view timestamp, std::string_view nonce, std::string_view body);

// Accepts https, and http only when TELVORO_AGENT_ALLOW_INSECURE_URLS is "1".
Status check_url_scheme(std::string_view url);

// From the option's value, else TELVORO_DEVICELUMO_API, else the default.
Result<LumoApiClient> lumo_api_base(const std::optional<std::string>& option);

std::string serialize_request_body(const Json& body);

// One signed POST to base_url + path; blocks for at most 20 s of network time.
LumoApiResult post_signed_request(const LumoApiClient& client, std::string_view path, std::string_view request_id,
                                  const std::optional<std::string>& device_id, const DeviceKey& key,
                                  const Json& body);

// The answer's string member without control characters, cut after 300 characters.
std::string clean_server_text(const Json& answer, std::string_view member);
// A text of the service as a log line or a message shows it: without control
// characters, cut after 300 characters.
std::string clean_text(std::string_view text);

std::string format_http_failure(const LumoApiResult& result);
LumoErrorClass classify_api_error(const LumoApiResult& result);
std::string refusal_message(const LumoApiResult& result);
std::uint64_t retry_delay(std::uint32_t attempts, std::optional<std::uint64_t> poll_seconds,
                          const LumoApiResult& result);

// The refused case's error, if the result is one.
const LumoApiError* refused_error(const LumoApiResult& result);

}  // namespace telvoro::devicelumo
