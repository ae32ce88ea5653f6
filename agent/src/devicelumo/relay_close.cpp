// What the relay makes of the bridge's refusals and closes, and the texts of
// its bridge request.

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/json.h"
#include "base/text.h"
#include "core/log.h"
#include "devicelumo/api.h"
#include "devicelumo/relay.h"
#include "devicelumo/state_files.h"
#include "vip/varnet_client.h"

namespace telvoro::devicelumo {

namespace {

// Counted in characters, not bytes.
constexpr std::size_t kMaxCloseText = 100;
// In seconds, so the bridge can hold helper connections back for an hour at most per record.
constexpr std::uint64_t kMaxRetryGate = 3600;

// Anything but a string under `name` in an object counts as absent and gives an empty text, so
// callers need not tell the cases apart.
std::string close_text_member(const Json& value, const char* name) {
    if (!value.is_object()) return {};
    auto it = value.find(name);
    return it != value.end() && it->is_string() ? std::string(first_utf8_chars(it->get_ref<const std::string&>(), kMaxCloseText)) : "";
}

// Allows tab and 0x20 to 0x7E. Line breaks fail, and so do bytes from 0x80 up, whether char is
// signed (negative, below 0x20) or unsigned (above 0x7E). An empty value passes.
bool is_header_value(std::string_view value) {
    return std::ranges::all_of(value, [](char c) { return c == '\t' || (c >= 0x20 && c < 0x7F); });
}

template <std::size_t N>
bool one_of(const std::string& text, const std::array<std::string_view, N>& words) {
    return std::ranges::find(words, text) != words.end();
}

}  // namespace

// Serves both the body of a refused upgrade and the reason of a close frame. Text that is not a
// JSON object leaves just the code: a 502 with an HTML page becomes 502 with empty reason and
// detail and no retry time.
BridgeClose parse_bridge_close(std::uint16_t code, std::string_view text) {
    auto parsed = parse_json(trim(text));
    const Json value = parsed ? std::move(*parsed) : Json();
    BridgeClose close{code, close_text_member(value, "reason"), close_text_member(value, "detail"), std::nullopt};
    if (value.is_object()) {
        // Takes non-negative whole numbers only; -5, 1.5 and the string "30" are ignored.
        if (auto it = value.find("retry_after"); it != value.end() && it->is_number_unsigned()) {
            close.retry_after = it->get<std::uint64_t>();
        }
    }
    return close;
}

// The order of the tests decides when detail and code disagree, so a moved line changes results.
// Code 4423 with "target_gone" is Paused, because that code is tested before the detail; 4403 with
// "target_gone" is TargetGone, because there the detail comes first.
CloseClass classify_close_reason(const BridgeClose& close) {
    using W = std::string_view;
    const std::string& d = close.detail;
    // First, so that these details outweigh the code: a 403 with "stale_timestamp" is retried and
    // not rechecked.
    if (one_of(d, std::array<W, 4>{"stale_timestamp", "replayed", "devicelumo_check_failed", "devicelumo_grant_changed"}))
        return CloseClass::Retry;
    if (one_of(d, std::array<W, 2>{"devicelumo_targets_changed", "devicelumo_unregistered"})) return CloseClass::Recheck;
    if (d == "devicelumo_paused" || d == "devicelumo_lobby" || close.code == 4423) return CloseClass::Paused;
    if (one_of(d, std::array<W, 4>{"devicelumo_removed", "not_a_target", "target_gone", "devicelumo_varnet_only"}))
        return CloseClass::TargetGone;
    // 4403 is caught here, ahead of "devicelumo_unavailable" below. With that detail 4403 gives
    // Recheck, while 403 gives Unavailable.
    if (one_of(d, std::array<W, 5>{"bad_signature", "unknown_device", "other_company", "invalid_request",
                                   "invalid_nonce"}) ||
        close.code == 4403)
        return CloseClass::Recheck;
    if (d == "devicelumo_unavailable") return CloseClass::Unavailable;
    // These are HTTP statuses of a refused upgrade; the four-digit codes come from close frames.
    if (close.code == 401 || close.code == 403) return CloseClass::Recheck;
    if (close.code == 4503) return CloseClass::Unavailable;
    // Whatever is not recognised is worth another try, an HTTP 503 included, since only 4503 is
    // listed above.
    return CloseClass::Retry;
}

// Gives for example "(4423 paused / devicelumo_paused)"; the slash and what follows are left out
// when there is no detail.
std::string format_bridge_close(const BridgeClose& close) {
    return fmt::format("the bridge closed the connection ({} {}{})", close.code, close.reason,
                       close.detail.empty() ? std::string() : fmt::format(" / {}", close.detail));
}

void report_relay_error(RelayShared& shared, const BridgeClose& close, std::chrono::steady_clock::time_point now) {
    std::lock_guard lock(shared.mutex);
    // The texts come from the bridge, and a line break in them would otherwise split the log
    // entry.
    log_warn("devicelumo relay: {}", replace_control_chars(format_bridge_close(close)));
    // Relies on the order of the CloseClass enumerators: whatever stands after Unavailable is
    // final. Reordering them changes which closes stop the relay from reaching the bridge again. A
    // final close sets no retry gate, even if it names a time.
    if (classify_close_reason(close) > CloseClass::Unavailable) {
        shared.final_close = close;
    } else if (close.retry_after && *close.retry_after != 0) {
        // Capped before the conversion, so a huge number cannot overflow the clock arithmetic: 30
        // gives a gate in 30 seconds, 7200 one in 3600. A missing or zero value leaves an earlier
        // gate standing.
        shared.retry_not_before = now + std::chrono::seconds(std::min(*close.retry_after, kMaxRetryGate));
    }
    // Written under the same lock as the gate, so replay_answer finds a `last` whenever a gate is
    // set.
    shared.last = close;
}

// Codes from 4000 to 4999 are free for applications and pass unchanged. Others, such as an HTTP
// 403, become 1008, because an HTTP status is no valid close code.
LocalClose build_local_close(const BridgeClose& close) {
    const std::uint16_t code = close.code >= 4000 && close.code <= 4999 ? close.code : 1008;
    // Repeats the retry time as the bridge gave it, neither capped nor reduced by the time already
    // waited; without one the member is null.
    Json reason{{"detail", close.detail},
                {"reason", close.reason},
                {"retry_after", close.retry_after ? Json(*close.retry_after) : Json(nullptr)}};
    return {code, to_wire_json(reason)};
}

// A final close wins over the gate and does not expire. Once `now` reaches the gate, nullopt lets
// the connection through to the bridge.
std::optional<BridgeClose> replay_answer(RelayShared& shared, std::chrono::steady_clock::time_point now) {
    std::lock_guard lock(shared.mutex);
    if (shared.final_close) return shared.final_close;
    if (shared.retry_not_before && now < *shared.retry_not_before) return shared.last;
    return std::nullopt;
}

// The value is compared as it stands, without percent-decoding, which fits relay_worker_url
// writing the token unencoded. One matching piece is enough, so "r=x&r=<token>" passes; pieces
// without "=" are skipped.
bool query_has_token(std::string_view target, std::string_view token) {
    const auto question = target.find('?');
    if (question == std::string_view::npos) return false;
    for (auto piece : split(target.substr(question + 1), '&')) {
        const auto equals = piece.find('=');
        if (equals == std::string_view::npos) continue;
        if (piece.substr(0, equals) == "r" && vip::secret_equals(piece.substr(equals + 1), token)) return true;
    }
    return false;
}

std::string websocket_base(std::string_view bridge_url) {
    std::string_view base = trim(bridge_url);
    while (base.ends_with('/')) base.remove_suffix(1);
    if (base.starts_with("https://")) return fmt::format("wss://{}", base.substr(8));
    if (base.starts_with("http://")) return fmt::format("ws://{}", base.substr(7));
    return std::string(base);
}

std::string bridge_signal_url(const RelayParams& params) {
    // Label and id are percent-encoded because a "&" or "=" in them would otherwise change the
    // query.
    std::string url = fmt::format(
        "{}/?caller=user&port=0&environments=production&closecodes=1&clientLabel={}&clientId={}&clientPlatform=linux",
        websocket_base(params.bridge_url), percent_encode(params.client_label), percent_encode(params.client_id));
    if (params.scope) url += fmt::format("&scope={}", percent_encode(*params.scope));
    return url;
}

std::vector<std::pair<std::string, std::string>> bridge_signal_headers(const RelayParams& params,
                                                                       std::uint64_t unix_seconds,
                                                                       const std::string& nonce) {
    const std::string auth = base64url_encode(to_wire_json(Json{{"deviceid", params.deviceid}, {"userid", params.userid}}));
    // The ids are signed in lower case, so "AB", "Co" and "T1" give "ab:co:t1". The device header
    // below is lowercased too, so that it matches the signed text.
    const std::string request_id = fmt::format("{}:{}:{}", to_lower_ascii(params.device_id),
                                               to_lower_ascii(params.userid), to_lower_ascii(params.deviceid));
    // One string is both signed and sent; the receiver needs exactly this text and the nonce to
    // check the signature.
    const std::string timestamp = std::to_string(unix_seconds);
    const std::string signature =
        sign_ed25519(params.key, build_string_to_sign("GET", "/signal", request_id, timestamp, nonce, ""));
    std::vector<std::pair<std::string, std::string>> headers{{"X-Tel-Ws-Auth", auth},
                                                             {"X-Telvoro-Device", to_lower_ascii(params.device_id)},
                                                             {"X-Telvoro-Timestamp", timestamp},
                                                             {"X-Telvoro-Nonce", nonce},
                                                             {"X-Telvoro-Signature", signature}};
    // A line break in an id would otherwise end its header early. The request still goes out,
    // without that header.
    std::erase_if(headers, [](const auto& header) { return !is_header_value(header.second); });
    return headers;
}

// The relay reads only "r" from this query; the scope it sends to the bridge comes from
// RelayParams. Encoding the scope keeps it from adding a query piece of its own.
std::string relay_worker_url(std::uint16_t port, const std::string& token, const std::optional<std::string>& scope) {
    std::string url = fmt::format("ws://127.0.0.1:{}/?r={}", port, token);
    if (scope) url += fmt::format("&scope={}", percent_encode(*scope));
    return url;
}

}  // namespace telvoro::devicelumo
