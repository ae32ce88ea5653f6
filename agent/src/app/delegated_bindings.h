#pragma once
// What the delegated commands hand over to: the session holder, the automation
// service and its host context.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "sessions/hold_spec.h"

namespace boost::asio {
class io_context;
}

namespace telvoro {

// Runs in the detached child of `session-hold` and becomes the holder of one
// session: writes one JSON line carrying "hid" to `ready_fd` when the session
// is ready, or closes it without a line; returns the exit code.
int run_session_holder(const HoldSpec& hold, int ready_fd);

// Asks the account server about a caller's credential; the account id it
// belongs to, or why it was not admitted.
class AccountServer {
public:
    virtual ~AccountServer() = default;
    virtual Result<std::string> account_of(std::string_view credential) = 0;
};

struct AutomationContext;  // the automation part of the process context

// What `automation-serve` builds its process context from.
struct AutomationServeSettings {
    std::filesystem::path home;
    std::filesystem::path state_dir;
    std::uint16_t port = 1179;
    std::string bind_address = "127.0.0.1";
};

std::shared_ptr<AutomationContext> new_automation_context(const AutomationServeSettings& settings,
                                                          std::shared_ptr<AccountServer> accounts);
// Adopts the holders that still run; returns how many were adopted.
std::size_t reconcile_held_sessions(const std::shared_ptr<AutomationContext>& context);
// Re-attaches or closes the runs left queued or running.
void recover_automation_runs(const std::shared_ptr<AutomationContext>& context);
// Serves the automation API on 127.0.0.1 at `port` until the token file
// changes or disappears; returns the exit code.
int run_automation_serve(boost::asio::io_context& runtime,
                         const std::shared_ptr<AutomationContext>& context,
                         const std::filesystem::path& token_file, std::uint16_t port);

}  // namespace telvoro
