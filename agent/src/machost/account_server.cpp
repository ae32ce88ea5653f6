/*
 * Turns each question to the account server into a curl configuration, runs it through a
 * CurlRunner and reads the answer back. The CurlAccountServer methods build a JSON body where one
 * is needed and hand over to call_account_server, which gets its configuration from
 * account_server_config and reports a failed run as an error. Each method decides for itself which
 * HTTP statuses count as an answer. The object keeps nothing between calls but its settings and
 * its runner. check_account_server_url turns the raw setting texts into AccountSettings, or
 * refuses them.
 */
#include "machost/account_server.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "base/text.h"

namespace telvoro::machost {

namespace {

constexpr std::string_view kHttps = "https://";

// The value is quoted here, so callers pass it raw; text quoted beforehand would reach curl with
// its quotes as part of the value.
void add_line(std::string& config, std::string_view key, std::string_view value) {
    config += key;
    config += " = ";
    config += quote_curl_config_value(value);
    config += '\n';
}

// Any control character, tab included: the value is a credential and has no
// business holding one, and a line break would end the header inside curl.
bool has_control_char(std::string_view text) {
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f) return true;
    }
    return false;
}

class CurlAccountServer final : public AccountServer {
public:
    CurlAccountServer(AccountSettings settings, CurlRunner run) : settings_(std::move(settings)), run_(std::move(run)) {}

    Result<std::optional<std::string>> fetch_account_user(std::string_view bearer) override {
        auto answer = call_account_server(settings_, "GET", "/auth/v1/user", bearer, std::nullopt, run_);
        if (!answer) return std::unexpected(answer.error());
        // Two outcomes are kept apart: a 503 is an error, since the server could not say, while a
        // 401 is an answer, the empty optional for a sign-in it does not know.
        if (answer->status >= 500) return fail(fmt::format("account server {}", answer->status));
        if (answer->status != 200) return std::optional<std::string>();
        auto user = parse_json(answer->body);
        if (!user) return fail("account server: not JSON");
        if (user->is_object()) {
            const auto id = user->find("id");
            if (id != user->end() && id->is_string()) {
                // An id that is blank after trimming counts as no user, so verify_sign_in never
                // compares or binds an empty id.
                const std::string_view text = trim(id->get_ref<const std::string&>());
                if (!text.empty()) return std::optional<std::string>(std::string(text));
            }
        }
        return std::optional<std::string>();
    }

    Result<bool> ask_session_may_reach(std::string_view bearer, std::string_view p_install) override {
        const std::string body = to_wire_json(Json{{"p_install", p_install}});
        auto answer = call_account_server(settings_, "POST", "/rest/v1/rpc/agent_session_may_reach", bearer,
                                          body, run_);
        if (!answer) return std::unexpected(answer.error());
        // False covers more than a plain no: a 401, a 500 or a body other than the bare word true
        // all end as not listed. Only a failed call is an error.
        return answer->status == 200 && trim(answer->body) == "true";
    }

    Result<TicketCheckAnswer> check_ticket_with_account_server(std::string_view bearer, std::string_view p_hash,
                                                               std::string_view p_device) override {
        const std::string body = to_wire_json(Json{{"p_hash", p_hash}, {"p_device", p_device}});
        auto answer = call_account_server(settings_, "POST", "/rest/v1/rpc/agent_ticket_check", bearer, body, run_);
        if (!answer) return std::unexpected(answer.error());
        auto parsed = parse_json(answer->body);
        // The status is passed on unjudged and a body that does not parse becomes a null Json, so
        // the caller must test for an object before looking up members.
        return TicketCheckAnswer{answer->status, parsed ? std::move(*parsed) : Json()};
    }

private:
    AccountSettings settings_;
    CurlRunner run_;
};

// One to five digits, then the end or a "/".
bool is_port_then_path(std::string_view rest) {
    const std::string_view port = rest.substr(0, rest.find('/'));
    return !port.empty() && port.size() <= 5 &&
           std::ranges::all_of(port, [](unsigned char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::optional<AccountSettings> check_account_server_url(std::string_view url, std::string_view anon_key) {
    std::optional<std::string_view> rest;
    bool loopback = false;
    for (std::string_view prefix : {kHttps, std::string_view("http://127.0.0.1:"), std::string_view("http://localhost:")}) {
        if (url.starts_with(prefix)) {
            rest = url.substr(prefix.size());
            loopback = prefix != kHttps;
            break;
        }
    }
    if (!rest || anon_key.empty()) return std::nullopt;
    // The range from tab to carriage return takes in the line feed, so no ASCII white space gets
    // into the stored URL.
    for (unsigned char c : *rest) {
        if (c == ' ' || (c >= '\t' && c <= '\r')) return std::nullopt;
    }
    // Plain http only to this machine: the port must end the authority, so
    // "http://127.0.0.1:80@host.example" cannot carry the keys to another host.
    if (loopback && !is_port_then_path(*rest)) return std::nullopt;
    return AccountSettings{std::string(url), std::string(anon_key)};
}

Result<std::string> account_server_config(const AccountSettings& settings, std::string_view method,
                                          std::string_view path, std::string_view bearer,
                                          std::optional<std::string_view> body) {
    if (has_control_char(settings.anon_key)) return fail("curl: header apikey holds a control character");
    if (has_control_char(bearer)) return fail("curl: header Authorization holds a control character");
    const bool https = settings.url.starts_with(kHttps);
    std::string config = "silent\nshow-error\n";
    // Holds curl to https for the request and for a redirect, so the credentials do not go out
    // over plain http.
    if (https) config += "proto = \"=https\"\nproto-redir = \"=https\"\n";
    // A loopback account server answers at once or not at all.
    config += https ? "connect-timeout = 20\n" : "connect-timeout = 5\n";
    config += "max-time = 8\n";
    add_line(config, "request", method);
    add_line(config, "url", settings.url + std::string(path));
    add_line(config, "header", fmt::format("apikey: {}", settings.anon_key));
    add_line(config, "header", fmt::format("Authorization: Bearer {}", bearer));
    if (body) {
        config += "header = \"Content-Type: application/json\"\n";
        add_line(config, "data-binary", *body);
    }
    // Puts the status on a line of its own after the body, so a body "true" with status 200
    // arrives as "true", a line break and "200".
    config += "write-out = \"\\n%{http_code}\"\n";
    return config;
}

Result<AccountAnswer> call_account_server(const AccountSettings& settings, std::string_view method,
                                          std::string_view path, std::string_view bearer,
                                          std::optional<std::string_view> body, const CurlRunner& run) {
    auto config = account_server_config(settings, method, path, bearer, body);
    if (!config) return std::unexpected(config.error());
    auto ran = run(*config);
    if (!ran) return std::unexpected(ran.error());
    // A missing exit code fails like a non-zero one. An HTTP error status does not end here: the
    // configuration does not tell curl to fail on it, so the status is read from the output.
    if (!ran->status.code || *ran->status.code != 0) return fail(curl_exit_error(*ran));
    return parse_curl_post_output(ran->out);
}

std::shared_ptr<AccountServer> new_account_server(AccountSettings settings, CurlRunner run) {
    return std::make_shared<CurlAccountServer>(std::move(settings), std::move(run));
}

}  // namespace telvoro::machost
