// automation-serve's automation context, its held sessions, the recovery of
// its runs and the helper service itself.

#include "app/delegated_bindings.h"

#include <cstdio>

#include <fmt/format.h>

#include "app/commands.h"
#include "app/process_context.h"
#include "automation/context.h"
#include "machost/desktop_state.h"
#include "sessions/agent_sessions.h"
#include "automation/runs/run_recovery.h"
#include "core/log.h"
#include "machost/helper_serve.h"
#include "service/actions.h"

namespace telvoro {

namespace {

// A sign-in is admitted only for the account the account server names; the
// admission grants no file or shell rights of its own.
GateAnswer answer_for(AccountServer& accounts, std::string_view credential) {
    GateAnswer answer;
    auto account = accounts.account_of(credential);
    // A failed lookup is still an answer: the error text goes back as the reason, and allowed is
    // set to true only past this check.
    if (!account) {
        answer.reason = account.error().message;
        return answer;
    }
    answer.allowed = true;
    answer.user_id = *account;
    return answer;
}

}  // namespace

// The gate holds its own shared pointer to the account server, keeping it alive for as long as
// sign-ins can arrive. A null server does not stop the context from being built; it is checked at
// each sign-in, which then fails.
std::shared_ptr<AutomationContext> new_automation_context(const AutomationServeSettings& settings,
                                                          std::shared_ptr<AccountServer> accounts) {
    auto gate = machost::new_sign_in_gate([accounts](std::string_view credential) -> Result<GateAnswer> {
        if (!accounts) return fail("no account server");
        return answer_for(*accounts, credential);
    });
    ProcessContextOptions options;
    options.home = settings.home;
    options.state_dir = settings.state_dir;
    const ProcessContext process = new_process_context(std::move(options), std::move(gate));
    // The port is known from the settings and is written through the host pointer before the local
    // process context goes away; only its automation part is returned.
    process.host->listener_port = settings.port;
    return process.automation;
}

std::size_t reconcile_held_sessions(const std::shared_ptr<AutomationContext>& context) {
    // Passing the held store selects another overload, so this is not a recursive call. Without a
    // context there is nothing to adopt and the count is 0.
    return context ? reconcile_held_sessions(*context->held) : 0;
}

int run_automation_serve(boost::asio::io_context& runtime, const std::shared_ptr<AutomationContext>& context,
                         const std::filesystem::path& token_file, std::uint16_t port) {
    // The token is read before anything is served, so an unreadable token file ends the command
    // with exit code 64 and a logged reason.
    auto token = machost::read_helper_token_file(token_file);
    if (!token) {
        log_warn("automation-serve: {}", token.error().message);
        return 64;
    }
    // A null context gives an empty folder here instead of being dereferenced.
    const std::filesystem::path folder = context ? context->state_dir : std::filesystem::path();
    return machost::run_automation_serve(runtime, context, token_file, port, std::move(*token), folder);
}

}  // namespace telvoro
