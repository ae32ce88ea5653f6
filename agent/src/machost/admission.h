#pragma once
// Admission of callers by the Mac agent host: the identity call through which
// the Mac app sets or forgets its sign-in, agent tickets vouched for by the
// account server, and signed-in callers who are the served account itself or
// users listed for this device. Every operation may block (it asks the
// account server): the host runs them on its blocking pool.

#include <optional>
#include <string>
#include <string_view>

#include "host/admission/peer_address.h"
#include "host/routes/route_neighbours.h"
#include "machost/desktop_state.h"
#include "service/actions.h"

namespace telvoro::machost {

enum class SignInVerdict { SameAccount, OtherAccount, Refused };

struct SignInCheck {
    SignInVerdict verdict = SignInVerdict::Refused;
    std::string user_id;  // set unless refused
};

// Who a sign-in belongs to, measured against the served account. With
// `may_bind` the first verified account becomes the served one.
SignInCheck verify_sign_in(DesktopHostState& state, std::string_view credential, bool may_bind);

// POST sets the Mac app's identity, DELETE forgets it; loopback callers with
// an account sign-in only.
IdentityAnswer handle_identity_call(const IdentityCall& call, DesktopHostState& state);

// A caller whose credential is an agent ticket: a finished refusal, or the
// served account admitted for the narrow scope the ticket grants.
TicketResult check_agent_ticket(const TicketCall& call, DesktopHostState& state);

// The gate's answer for a caller's sign-in: the served account as owner, a
// user the account server lists for this device, or a refusal.
GateAnswer admit_listed_user(DesktopHostState& state, std::string_view credential);

std::optional<std::string> identity_device_id(DesktopHostState& state);

// Whether a connection from this address may stay: loopback, private and
// link-local ranges of both families (an IPv4-mapped address by its IPv4
// part). Carrier-grade NAT space is not private here: the Mac host serves no
// virtual network, and the host's own public address is no exception.
bool is_private_source(const IpAddress& peer);

}  // namespace telvoro::machost
