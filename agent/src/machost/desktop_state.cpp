/*
 * Builds the host's shared admission state and the gate that admits sign-ins through a given
 * check, and compares secrets. A new state serves no account yet, and without settings its account
 * server stays null.
 */
#include "machost/desktop_state.h"

#include <openssl/crypto.h>

#include <utility>

#include "host/admission/device_gate.h"
#include "host/admission/source_admission.h"
#include "service/actions.h"

namespace telvoro::machost {

std::shared_ptr<DesktopHostState> new_account_checker(std::filesystem::path support_dir,
                                                      std::optional<AccountSettings> settings, CurlRunner run) {
    auto state = std::make_shared<DesktopHostState>();
    state->support_dir = std::move(support_dir);
    if (settings) state->account_server = new_account_server(std::move(*settings), std::move(run));
    state->clock = shared_real_clock();
    return state;
}

std::shared_ptr<DeviceGate> new_sign_in_gate(ListedUserCheck listed_user, std::shared_ptr<const Clock> clock) {
    GateSetup setup;
    setup.checker = std::move(listed_user);
    setup.ticket_only = env_flag_is_set("TELVORO_AGENT_TICKET_ONLY");
    setup.cache_refusals = true;
    setup.sign_ins_expected = false;
    setup.clock = std::move(clock);
    return std::make_shared<DeviceGate>(std::move(setup));
}

bool same_secret(std::string_view a, std::string_view b) {
    // The sizes are compared first because CRYPTO_memcmp reads a.size() bytes from both sides. Two
    // empty texts count as equal, so a caller must refuse an empty credential itself.
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace telvoro::machost
