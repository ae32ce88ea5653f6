#pragma once
// The account server client of the Mac agent host: who a sign-in belongs to,
// whether a user is listed for this device, and what an agent ticket grants.
// Each question is one request through the system curl, with the account
// server's public anon key and the caller's own sign-in as the bearer.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "service/curl.h"

namespace telvoro::machost {

// Where the account server is and its public anon key; both are settings.
struct AccountSettings {
    std::string url;  // without a trailing "/"
    std::string anon_key;
};

// The settings when the URL is https, or plain http to this machine's
// loopback, and the key is not empty; none otherwise.
std::optional<AccountSettings> check_account_server_url(std::string_view url, std::string_view anon_key);

// One answer of the account server: its status and body.
using AccountAnswer = CurlAnswer;

// The ticket check's status and its body as JSON (null when it is not JSON).
struct TicketCheckAnswer {
    std::uint16_t status = 0;
    Json answer;
};

// The curl configuration of one call; an error when the key or the bearer
// holds a control character, which would break or add header lines.
Result<std::string> account_server_config(const AccountSettings& settings, std::string_view method,
                                          std::string_view path, std::string_view bearer,
                                          std::optional<std::string_view> body);

Result<AccountAnswer> call_account_server(const AccountSettings& settings, std::string_view method,
                                          std::string_view path, std::string_view bearer,
                                          std::optional<std::string_view> body, const CurlRunner& run);

class AccountServer {
public:
    virtual ~AccountServer() = default;
    // The signed-in user's id; none when the account server does not know the
    // sign-in; an error for a failed call or a status of 500 and above.
    virtual Result<std::optional<std::string>> fetch_account_user(std::string_view bearer) = 0;
    // Whether the bearer's user is listed for the device `p_install`.
    virtual Result<bool> ask_session_may_reach(std::string_view bearer, std::string_view p_install) = 0;
    // What the account server says of the ticket with SHA-256 `p_hash`, asked
    // with the sign-in of the host's identity for its device `p_device`.
    virtual Result<TicketCheckAnswer> check_ticket_with_account_server(std::string_view bearer,
                                                                       std::string_view p_hash,
                                                                       std::string_view p_device) = 0;
};

std::shared_ptr<AccountServer> new_account_server(AccountSettings settings,
                                                  CurlRunner run = system_curl_runner());

}  // namespace telvoro::machost
