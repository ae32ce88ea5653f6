/*
 * Signs a JSON body with the device key, sends it as one POST and turns the outcome into an
 * answer, a not-reached error or a refusal. The client comes from lumo_api_base, which checks the
 * URL scheme and trims the base that paths are appended to. Callers hand the result on to the
 * functions below, which sort it into an error class, a waiting time in seconds or a text for
 * people. Nothing is kept between calls, so the caller counts the attempts.
 */
#include "devicelumo/api.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "base/crypto.h"
#include "base/text.h"
#include "core/config.h"
#include "core/deployment.h"
#include "devicelumo/state_files.h"

namespace telvoro::devicelumo {

namespace {

constexpr std::chrono::milliseconds kRequestLimit{20'000};

// A value that is not valid UTF-8 counts as unset, so the caller goes on to its default.
std::optional<std::string> env_text(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
    return std::string(value);
}

// std::time reports failure as -1, which would become a huge number when unsigned; it is turned
// into 0 instead.
std::uint64_t system_unix_seconds() {
    const std::time_t now = std::time(nullptr);
    return now < 0 ? 0 : static_cast<std::uint64_t>(now);
}

// Changes a to z alone and ignores the locale, so the signed method has the same bytes on every
// machine.
std::string upper_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

// The code of a refusal whose answer named none.
std::string code_for_status(std::uint16_t status) {
    // A 404 becomes not_found, a 403 becomes http_403 and a 503 becomes unavailable.
    // classify_api_error tests for rate_limited and unavailable by name, so those two spellings
    // must match there.
    if (status == 404) return "not_found";
    if (status == 429) return "rate_limited";
    if (status < 500) return fmt::format("http_{}", status);
    return "unavailable";
}

}  // namespace

Result<HttpAnswer> send_over_https(const HttpRequest& request) {
    // The optional lets the runtime be built inside the try block and still live until the request
    // is done.
    std::optional<boost::asio::io_context> io;
    try {
        io.emplace(1);
    } catch (const std::exception& e) {
        return fail(fmt::format("no runtime: {}", e.what()));
    }
    return block_on_bridge_request(*io, request);
}

// Joins seven parts with "\n" and puts none after the last. The body enters as its SHA-256 in hex,
// so the caller must pass exactly the bytes it sends.
std::string build_string_to_sign(std::string_view method, std::string_view path, std::string_view request_id,
                                 std::string_view timestamp, std::string_view nonce, std::string_view body) {
    return fmt::format("{}\n{}\n{}\n{}\n{}\n{}\n{}", deployment::kDeviceLumoSchemeTag, upper_ascii(method), path,
                       request_id, timestamp, nonce, sha256_hex(body));
}

Status check_url_scheme(std::string_view url) {
    const std::string lowered = to_lower_ascii(trim(url));
    if (lowered.starts_with("https://")) return {};
    if (lowered.starts_with("http://") && insecure_urls_allowed(env_text(std::string(kAllowInsecureUrlsEnv).c_str())))
        return {};
    return fail(fmt::format("{} is not an https:// address", url));
}

Result<LumoApiClient> lumo_api_base(const std::optional<std::string>& option) {
    // A given option hides the environment even when it is blank; a blank choice from either
    // source then becomes the built-in address.
    std::string chosen = option ? *option : env_text("TELVORO_DEVICELUMO_API").value_or("");
    if (trim(chosen).empty()) chosen = std::string(kDefaultApiUrl);
    if (auto ok = check_url_scheme(chosen); !ok) return std::unexpected(ok.error());
    std::string_view base = trim(chosen);
    while (base.ends_with('/')) base.remove_suffix(1);
    return LumoApiClient{.base_url = std::string(base), .clock = system_unix_seconds};
}

std::string serialize_request_body(const Json& body) { return to_wire_json(body); }

LumoApiResult post_signed_request(const LumoApiClient& client, std::string_view path, std::string_view request_id,
                                  const std::optional<std::string>& device_id, const DeviceKey& key,
                                  const Json& body) {
    // Serialised once: the same bytes are measured, signed and sent. A second serialisation that
    // differed in one byte would break the signature.
    std::string bytes = serialize_request_body(body);
    if (bytes.size() > kMaxRequestBody) {
        // Made locally in the shape of a server refusal. Its code and status 413 match no retry
        // case, so classify_api_error calls it refused.
        return LumoRefused{{"body_too_large", "the request would be larger than 8 KB", std::nullopt, 413}};
    }
    // Nonce and timestamp are new on each call, so repeating a request means calling this function
    // again and not resending an old one.
    const std::string nonce = random_token();
    const std::string timestamp = std::to_string(client.clock ? client.clock() : system_unix_seconds());
    const std::string text = build_string_to_sign("POST", path, request_id, timestamp, nonce, bytes);

    HttpRequest request{.url = client.base_url + std::string(path), .headers = {}, .body = {}, .timeout = kRequestLimit};
    if (device_id) request.headers.emplace_back("X-Telvoro-Device", *device_id);
    request.headers.emplace_back("X-Telvoro-Timestamp", timestamp);
    request.headers.emplace_back("X-Telvoro-Nonce", nonce);
    request.headers.emplace_back("X-Telvoro-Signature", sign_ed25519(key, text));
    request.body = std::move(bytes);

    auto answer = (client.transport ? client.transport : LumoTransport(send_over_https))(request);
    if (!answer) return LumoNotReached{answer.error().message};
    // A body that is not JSON, such as a proxy's HTML page, becomes null. Both texts below are
    // then empty and the code comes from the status.
    Json json = parse_json(answer->body).value_or(Json());
    // 200 alone counts as success; a 204 without a code in its body ends as a refusal named
    // http_204.
    if (answer->status == 200) return LumoAnswer{std::move(json)};

    LumoApiError error{.code = clean_server_text(json, "error"),
                       .message = clean_server_text(json, "message"),
                       .retry_after = answer->retry_after,
                       .status = answer->status};
    if (error.code.empty()) error.code = code_for_status(answer->status);
    return LumoRefused{std::move(error)};
}

std::string clean_server_text(const Json& answer, std::string_view member) {
    if (!answer.is_object()) return {};
    auto it = answer.find(std::string(member));
    if (it == answer.end() || !it->is_string()) return {};
    return clean_text(it->get_ref<const std::string&>());
}

std::string clean_text(std::string_view text) {
    // Control characters go first, so they do not use up any of the 300 characters.
    const std::string clean = remove_control_chars(text);
    return std::string(first_utf8_chars(clean, 300));
}

// The pointer leads into `result` and is valid no longer than that object.
const LumoApiError* refused_error(const LumoApiResult& result) {
    const auto* refused = std::get_if<LumoRefused>(&result);
    return refused ? &refused->error : nullptr;
}

std::string format_http_failure(const LumoApiResult& result) {
    if (const auto* lost = std::get_if<LumoNotReached>(&result)) {
        return fmt::format("the server could not be reached ({})", lost->error);
    }
    if (const auto* e = refused_error(result)) {
        if (e->message.empty()) return fmt::format("HTTP {} {}", e->status, e->code);
        return fmt::format("HTTP {} {}: {}", e->status, e->code, e->message);
    }
    return "HTTP 200";
}

// Codes are tested before statuses, so a 404 that says unknown_device is not taken for a plain
// 404, which is retried. A stale_timestamp or replayed answer is worth a retry because the next
// call signs with a new time and nonce. A result without a refusal also gives retry.
LumoErrorClass classify_api_error(const LumoApiResult& result) {
    const auto* e = refused_error(result);
    if (e == nullptr) return LumoErrorClass::retry;
    if (e->code == "unavailable" || e->code == "replayed" || e->code == "stale_timestamp") return LumoErrorClass::retry;
    if (e->code == "rate_limited") return LumoErrorClass::slow_retry;
    if (e->code == "unknown_device") return LumoErrorClass::unknown_device;
    if (e->code == "key_in_use") return LumoErrorClass::key_in_use;
    if (e->status >= 500) return LumoErrorClass::retry;
    if (e->status == 429) return LumoErrorClass::slow_retry;
    if (e->status == 404) return LumoErrorClass::retry;
    return LumoErrorClass::refused;
}

std::string refusal_message(const LumoApiResult& result) {
    const auto* e = refused_error(result);
    const std::string_view code = e ? std::string_view(e->code) : std::string_view("network");
    if (code == "invalid_code")
        return "the Device Lobby Code is wrong or was rotated - re-run the installer with the current code";
    if (code == "already_enrolled")
        return "this machine is enrolled with another key and approved - an admin removes the old entry first";
    if (code == "bad_signature")
        return "the server does not accept this device's signature - re-install (sudo bash install.sh --lumo ...)";
    return format_http_failure(result);
}

std::uint64_t retry_delay(std::uint32_t attempts, std::optional<std::uint64_t> poll_seconds,
                          const LumoApiResult& result) {
    // The cap doubles with each failure: 60 s, 120 s, 240 s and so on, up to 15360 s from the
    // ninth attempt. With no poll interval the delays run 60, 120, 240, 300; a slow retry reaches
    // its 3600 s at the seventh attempt. Limiting the shift to 8 keeps a large count from
    // overflowing it.
    const std::uint32_t shift = std::min<std::uint32_t>(attempts == 0 ? 0 : attempts - 1, 8);
    const std::uint64_t cap = std::uint64_t{60} << shift;
    const std::uint64_t base = !poll_seconds ? 300 : (*poll_seconds >= 61 ? *poll_seconds : 60);
    std::uint64_t delay = classify_api_error(result) == LumoErrorClass::slow_retry ? 3600 : base;
    delay = std::min(delay, cap);
    // Retry-After can lengthen the delay but not shorten it: against a delay of 60, a value of 120
    // gives 120 and a value of 30 is ignored.
    if (const auto* e = refused_error(result); e && e->retry_after && *e->retry_after >= delay) {
        // The service may ask for a longer wait, but not for one beyond a day.
        return std::min<std::uint64_t>(*e->retry_after, kMaxRetryAfter);
    }
    return delay;
}

}  // namespace telvoro::devicelumo
