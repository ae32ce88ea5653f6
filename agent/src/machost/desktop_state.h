#pragma once
// The Mac agent host's admission state: the one account it serves, the
// identity the Mac app pushed, the agent tickets it has seen, and the flags
// that end it. Shared by reference counting between the host's handlers, its
// update thread and the gate's listed-user check; each part has its own lock,
// held only to copy or update, never across an account server call.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "machost/account_server.h"

namespace telvoro {
class DeviceGate;
struct GateAnswer;
struct WhoamiDeviceId;
}  // namespace telvoro

namespace telvoro::machost {

// The signed-in identity the Mac app pushed.
struct HostIdentity {
    std::string device_id;
    std::string sign_in;    // the credential as sent, trimmed
    std::uint64_t exp = 0;  // the sign-in's expiry, Unix seconds
};

// What the account server granted for one agent ticket.
struct TicketGrant {
    std::string access;  // "read" or "drive"
    std::optional<std::string> tool;
    std::optional<std::string> session_id;
    std::optional<std::string> input_sha256;  // lower case
    std::int64_t expires = 0;                 // Unix seconds
};

struct DesktopHostState {
    std::filesystem::path support_dir;
    // None: no account server is configured and every check that needs one refuses.
    std::shared_ptr<AccountServer> account_server;

    std::mutex identity_mutex;
    std::optional<std::string> served_account;  // bound once, kept for the process's life
    std::optional<HostIdentity> identity;

    std::mutex tickets_mutex;
    std::map<std::string, TicketGrant> ticket_cache;  // by the ticket's SHA-256 hex; read grants only

    std::mutex spent_mutex;
    std::set<std::string> spent_tickets;  // drive tickets are good for one request

    std::mutex whoami_mutex;
    std::shared_ptr<WhoamiDeviceId> whoami_cell;

    std::atomic<std::uint16_t> port{0};
    std::atomic<bool> another_account{false};
    std::atomic<bool> updated{false};

    std::shared_ptr<const Clock> clock;  // Unix seconds
};

// The state over `support_dir` with the account server of `settings` (none
// without settings): nothing served, no identity, nothing cached.
std::shared_ptr<DesktopHostState> new_account_checker(std::filesystem::path support_dir,
                                                      std::optional<AccountSettings> settings,
                                                      CurlRunner run = system_curl_runner());

// Decides on a caller's trimmed sign-in for the gate; may block.
using ListedUserCheck = std::function<Result<GateAnswer>(std::string_view credential)>;

// The gate of a host that admits sign-ins through `listed_user`: refusals are
// cached too, ticket-only when TELVORO_AGENT_TICKET_ONLY is set.
std::shared_ptr<DeviceGate> new_sign_in_gate(ListedUserCheck listed_user, std::shared_ptr<const Clock> clock = nullptr);

// Equal texts, compared in constant time over equal lengths.
bool same_secret(std::string_view a, std::string_view b);

}  // namespace telvoro::machost
