/*
 * Builds and sends authenticated calls to the bridge and rewrites the URLs that a join uses. A
 * request context is fixed when a join begins, but each call prefers a fresher session from the
 * shared holder if it belongs to the same device. The URL helpers work on plain text: one
 * redirects a recognised worker address to the bridge's signal endpoint, another sets a query
 * parameter, and the last decides which WebSocket schemes are acceptable.
 */
#include "vip/lumo_request_context.h"

#include <cstdlib>
#include <algorithm>
#include <exception>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/clock.h"
#include "base/text.h"
#include "core/config.h"
#include "service/http_client.h"
#include "service/signing.h"

namespace telvoro::vip {

std::shared_ptr<const LumoRequestContext> new_request_context(
    const BridgeContext& bridge, const BridgeSession& session,
    std::shared_ptr<const BridgeCredentialsSlot> session_holder) {
    auto context = std::make_shared<LumoRequestContext>();
    context->bridge_base_url = bridge.bridge_url;
    while (context->bridge_base_url.ends_with('/')) context->bridge_base_url.pop_back();
    context->device_id = bridge.device_id;
    context->session = session;
    context->session_holder = std::move(session_holder);
    return context;
}

std::optional<BridgeCredentials> current_bridge_session(const BridgeCredentialsSlot& holder) {
    return holder.read();
}

namespace {

// A fresher session from the holder, but only one of the same device.
BridgeSession session_for(const LumoRequestContext& context) {
    // The context's own session is the fallback when there is no holder, the holder is empty, or
    // it now holds another device's session.
    if (context.session_holder) {
        if (auto current = current_bridge_session(*context.session_holder);
            current && current->context.device_id == context.device_id) {
            return current->session;
        }
    }
    return context.session;
}

}  // namespace


// An error means the request itself failed. Any HTTP status comes back as an answer, with json
// left null when the body does not parse, so callers must check both.
Result<BridgeCallAnswer> post_bridge_call(const LumoRequestContext& context, std::string_view path,
                                          const Json& fields, std::chrono::milliseconds limit,
                                          const std::stop_token& stop) {
    Json body = Json::object();
    // Later writes win: session fields first, then the device id, then the caller's fields, which
    // may replace either.
    put_session_auth_fields(body, session_for(context));
    body["deviceid"] = context.device_id;
    if (fields.is_object()) {
        for (const auto& [key, value] : fields.items()) body[key] = value;
    }
    std::optional<boost::asio::io_context> io;
    try {
        // Each call runs on its own io_context and blocks the calling thread until the answer, the
        // limit or a stop.
        io.emplace(1);
    } catch (const std::exception&) {
        return fail("no runtime");
    }
    // Serialised once, so the signature covers exactly the bytes that are sent; the text is moved
    // into the request only after signing.
    std::string text = to_wire_json(body);
    HttpRequest request{.url = context.bridge_base_url + std::string(path), .headers = {}, .body = {}, .timeout = limit};
    if (context.signer) {
        std::string_view call = path;
        // The signed call name has no leading slash: "/pelworthUserTicket" is signed as
        // "pelworthUserTicket".
        if (call.starts_with('/')) call.remove_prefix(1);
        request.headers = sign_device_request(*context.signer, call, context.user_id, unix_now_unsigned(), text);
    }
    request.body = std::move(text);
    auto answer = block_on_bridge_request(*io, request, nullptr, stop);
    if (!answer) return std::unexpected(answer.error());
    BridgeCallAnswer out{.status = answer->status, .body = std::move(answer->body), .json = nullptr};
    if (auto parsed = parse_json(out.body)) out.json = std::move(*parsed);
    return out;
}

namespace {

// The part up to the first "/", "?" or "#".
std::string_view authority_of(std::string_view rest) {
    return rest.substr(0, rest.find_first_of("/?#"));
}

std::string_view without_prefix(std::string_view text, std::string_view a, std::string_view b) {
    if (text.starts_with(a)) return text.substr(a.size());
    if (text.starts_with(b)) return text.substr(b.size());
    return text;
}

std::string_view key_of(std::string_view parameter) { return parameter.substr(0, parameter.find('=')); }

}  // namespace

std::string build_signal_url(std::string_view bridge_base_url, std::string_view worker_url,
                             const std::vector<std::string>& worker_suffixes) {
    const std::string_view trimmed = trim(worker_url);
    if (!trimmed.starts_with("wss://") && !trimmed.starts_with("ws://")) return std::string(worker_url);
    const std::string_view rest = without_prefix(trimmed, "wss://", "ws://");
    const std::string host = to_lower_ascii(authority_of(rest));

    std::optional<std::string> label;
    for (const auto& suffix : worker_suffixes) {
        // The host was lower-cased, so a suffix has to be lower case to match. A port stays part
        // of the host and prevents a match.
        if (suffix.empty() || !host.ends_with(suffix)) continue;
        const std::string_view front = std::string_view(host).substr(0, host.size() - suffix.size());
        if (front.size() > 2 && front.starts_with("0-") &&
            std::ranges::all_of(front.substr(2), [](char c) { return is_ascii_alnum(c); })) {
            label = std::string(front);
        }
        // The first matching suffix decides, even when the part before it is not a usable label.
        break;
    }
    const std::string_view bridge_host = authority_of(without_prefix(bridge_base_url, "https://", "http://"));
    if (!label || bridge_host.empty()) return std::string(worker_url);

    std::string out = fmt::format("wss://{}/signal?domain={}", bridge_host, *label);
    const auto query_at = rest.find('?');
    if (query_at != std::string_view::npos) {
        std::string_view query = rest.substr(query_at + 1);
        query = query.substr(0, query.find('#'));
        for (std::string_view parameter : split(query, '&')) {
            // An incoming "domain" is left out so that it cannot compete with the label set above.
            if (parameter.empty() || key_of(parameter) == "domain") continue;
            out += '&';
            out += parameter;
        }
    }
    return out;
}

std::string set_url_query_param(std::string_view url, std::string_view key, std::string_view value) {
    const auto query_at = url.find('?');
    std::string base(url.substr(0, query_at));
    std::vector<std::string> parameters;
    if (query_at != std::string_view::npos) {
        for (std::string_view parameter : split(url.substr(query_at + 1), '&')) {
            // Old values of the key are removed, so it appears once, at the end. The other
            // parameters are kept as written; only the new value is percent-encoded.
            if (!parameter.empty() && key_of(parameter) != key) parameters.emplace_back(parameter);
        }
    }
    parameters.push_back(fmt::format("{}={}", key, percent_encode(value)));
    if (const auto scheme_end = base.find("://");
        scheme_end != std::string::npos && base.find('/', scheme_end + 3) == std::string::npos) {
        base += '/';
    }
    return fmt::format("{}?{}", base, fmt::join(parameters, "&"));
}

bool worker_url_scheme_accepted(std::string_view url) {
    if (url.starts_with("wss://")) return true;
    if (!url.starts_with("ws://")) return false;
    const char* allow = std::getenv(std::string(kAllowInsecureUrlsEnv).c_str());
    return insecure_urls_allowed(allow ? std::optional<std::string_view>(allow) : std::nullopt);
}

}  // namespace telvoro::vip
