/*
 * Decides whom the host admits by asking the account server whose sign-in a caller holds and
 * comparing that user with the one account served. All of this goes through verify_sign_in: a POST
 * identity call may bind the served account there, while a DELETE and admit_listed_user only
 * compare. The identity that a POST stores supplies the device id with which admit_listed_user
 * asks about users of other accounts. served_account and identity are guarded by identity_mutex,
 * which is not held while the account server is asked. is_private_source stands apart and looks
 * only at the peer's address.
 */
#include "machost/admission.h"

#include <algorithm>
#include <array>
#include <utility>

#include "base/crypto.h"
#include "base/json.h"
#include "base/text.h"
#include "core/log.h"
#include "host/admission/device_gate.h"
#include "host/routes/router_checks.h"

namespace telvoro::machost {

namespace {

constexpr std::size_t kMaxIdentityBody = 4096;
constexpr std::size_t kMaxDeviceId = 128;

// Expects text that is trimmed already; the callers here trim first.
bool is_account_sign_in(std::string_view trimmed) {
    return !trimmed.empty() && credential_kind(trimmed) == CredentialKind::SignIn;
}

// The log gets the code alone, nothing of the credential.
IdentityAnswer refuse_identity_call(int status, std::string_view code) {
    log_info("agent host: refused an identity call ({})", code);
    return {status, Json{{"error", code}}, false};
}

// Works byte by byte on ASCII, so an accented letter in UTF-8 is refused. The accepted id is later
// sent to the account server as p_install or p_device.
bool is_device_id(std::string_view text) {
    if (text.empty() || text.size() > kMaxDeviceId) return false;
    for (unsigned char c : text) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

// The "device_id" of an identity body, when the body is a small JSON object
// that carries a valid one.
std::optional<std::string> identity_body_device_id(std::string_view body) {
    // Measured before parsing, so a large body costs no parse: 4096 bytes are still read, 4097 are
    // not.
    if (body.size() > kMaxIdentityBody) return std::nullopt;
    auto parsed = parse_json(body);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const auto found = parsed->find("device_id");
    if (found == parsed->end() || !found->is_string()) return std::nullopt;
    const std::string& id = found->get_ref<const std::string&>();
    if (!is_device_id(id)) return std::nullopt;
    return id;
}

// The expiry in the payload of a three-part sign-in token; none when the token
// has another form or no positive "exp".
std::optional<std::uint64_t> sign_in_expiry(std::string_view token) {
    // Only reads a claim and checks no signature: set_identity_call comes here after the account
    // server has recognised the same credential.
    const auto parts = split(token, '.');
    if (parts.size() != 3) return std::nullopt;
    std::string_view payload = parts[1];
    while (payload.ends_with('=')) payload.remove_suffix(1);
    auto decoded = base64url_decode(payload);
    if (!decoded) return std::nullopt;
    auto claims = parse_json(*decoded);
    if (!claims || !claims->is_object()) return std::nullopt;
    const auto exp = claims->find("exp");
    if (exp == claims->end() || !exp->is_number()) return std::nullopt;
    const double value = exp->get<double>();
    // Tested before the integer conversions below, so zero and negative values do not reach them.
    if (!(value > 0)) return std::nullopt;
    if (exp->is_number_unsigned()) return exp->get<std::uint64_t>();
    if (exp->is_number_integer()) return saturating_cast<std::uint64_t>(exp->get<std::int64_t>());
    return saturating_cast<std::uint64_t>(value);
}

// Both sides are trimmed text, since handle_identity_call trims the credential before it is stored
// or compared.
bool holds_sign_in(DesktopHostState& state, std::string_view credential) {
    std::lock_guard lock(state.identity_mutex);
    return state.identity && same_secret(state.identity->sign_in, credential);
}

// Leaves served_account as it is, so callers are still measured against the same account
// afterwards.
void forget_identity(DesktopHostState& state) {
    std::lock_guard lock(state.identity_mutex);
    state.identity.reset();
}

bool serves_an_account(DesktopHostState& state) {
    std::lock_guard lock(state.identity_mutex);
    return state.served_account.has_value();
}

IdentityAnswer forget_identity_call(const std::string& credential, DesktopHostState& state) {
    SignInVerdict verdict = SignInVerdict::SameAccount;
    // The stored sign-in itself needs no question to the account server, so the app can forget its
    // identity even while that server is out of reach. Any other sign-in is verified without leave
    // to bind.
    if (!holds_sign_in(state, credential)) verdict = verify_sign_in(state, credential, false).verdict;
    if (verdict == SignInVerdict::OtherAccount) return refuse_identity_call(403, "AGENT-ACCOUNT-MISMATCH");
    if (verdict == SignInVerdict::Refused) return refuse_identity_call(403, "AGENT-UNAUTHORISED");
    forget_identity(state);
    log_info("agent host: identity forgotten");
    return {200, Json{{"ok", true}}, false};
}

IdentityAnswer set_identity_call(const IdentityCall& call, const std::string& credential, DesktopHostState& state) {
    const SignInCheck check = verify_sign_in(state, credential, true);
    if (check.verdict == SignInVerdict::OtherAccount) {
        // A verified sign-in of another account removes the identity stored so far, and the flag
        // below marks this refusal. A DELETE from another account does neither.
        forget_identity(state);
        IdentityAnswer answer = refuse_identity_call(403, "AGENT-ACCOUNT-MISMATCH");
        answer.other_account_asked = true;
        return answer;
    }
    if (check.verdict == SignInVerdict::Refused) return refuse_identity_call(403, "AGENT-UNAUTHORISED");
    auto device_id = identity_body_device_id(call.body);
    if (!device_id) return refuse_identity_call(400, "AGENT-BAD-REQUEST");
    // The expiry must be readable, because live_identity judges the stored sign-in by it before a
    // ticket is checked.
    const auto exp = sign_in_expiry(credential);
    if (!exp) return refuse_identity_call(403, "AGENT-UNAUTHORISED");
    {
        // Device id, sign-in and expiry are replaced together under the lock, so a reader never
        // pairs one sign-in with another's device.
        std::lock_guard lock(state.identity_mutex);
        state.identity = HostIdentity{std::move(*device_id), credential, *exp};
    }
    log_info("agent host: identity set");
    return {200, Json{{"ok", true}}, false};
}

GateAnswer listed_user_refusal(std::string reason) {
    GateAnswer answer;
    answer.allowed = false;
    answer.files_right = "off";
    answer.reason = std::move(reason);
    answer.ttl = 1;
    return answer;
}

// The role tells the two admissions apart: "owner" for the served account, none for a listed user
// of another account.
GateAnswer listed_user_allowed(std::string user_id, std::optional<std::string> role) {
    GateAnswer answer;
    answer.allowed = true;
    answer.user_id = std::move(user_id);
    answer.role = std::move(role);
    answer.files_right = "off";
    answer.ttl = 60;
    return answer;
}

}  // namespace

// Refused stands for whatever leaves the user unknown: another kind of credential, no account
// server, a failed call or a sign-in the server does not know. The caller must not hold
// identity_mutex, which is locked in here.
SignInCheck verify_sign_in(DesktopHostState& state, std::string_view credential, bool may_bind) {
    const std::string_view trimmed = trim(credential);
    if (!is_account_sign_in(trimmed)) return {};
    // Spares a request that could change nothing: with no account bound and no leave to bind, the
    // verdict is Refused whoever the user is.
    if (!may_bind && !serves_an_account(state)) return {};
    if (!state.account_server) return {};
    auto user = state.account_server->fetch_account_user(trimmed);
    if (!user) {
        log_info("agent host: could not verify a sign-in ({})", user.error().message);
        return {};
    }
    if (!*user) return {};
    // Locked only once the answer is in, so served_account is looked at afresh. When two first
    // sign-ins are verified at the same time, one binds and the other is compared with it.
    std::lock_guard lock(state.identity_mutex);
    if (!state.served_account) {
        if (!may_bind) return {};
        state.served_account = **user;
        log_info("agent host: serving the account of the app that asked first");
    }
    const SignInVerdict verdict =
        **user == *state.served_account ? SignInVerdict::SameAccount : SignInVerdict::OtherAccount;
    return {verdict, std::move(**user)};
}

IdentityAnswer handle_identity_call(const IdentityCall& call, DesktopHostState& state) {
    // The source, the kind of credential and the method are settled before a handler may ask the
    // account server.
    if (!call.loopback) return refuse_identity_call(403, "AGENT-UNAUTHORISED");
    const std::string credential(call.credential ? trim(*call.credential) : std::string_view());
    if (!is_account_sign_in(credential)) return refuse_identity_call(403, "AGENT-UNAUTHORISED");
    const std::string method = method_upper_case(call.method);
    if (method == "DELETE") return forget_identity_call(credential, state);
    if (method != "POST") return refuse_identity_call(405, "AGENT-BAD-REQUEST");
    return set_identity_call(call, credential, state);
}

GateAnswer admit_listed_user(DesktopHostState& state, std::string_view credential) {
    const std::string_view trimmed = trim(credential);
    const SignInCheck check = verify_sign_in(state, trimmed, false);
    constexpr std::string_view kNotServed = "not the account this Telvoro Automation serves";
    switch (check.verdict) {
        case SignInVerdict::SameAccount: return listed_user_allowed(check.user_id, "owner");
        case SignInVerdict::OtherAccount: {
            // The question names this device by the id the app pushed, so without a stored
            // identity no user of another account is admitted.
            const auto device_id = identity_device_id(state);
            if (!device_id || !state.account_server) return listed_user_refusal(std::string(kNotServed));
            auto listed = state.account_server->ask_session_may_reach(trimmed, *device_id);
            // A failed question refuses with the same reason as a plain no; the log tells them
            // apart.
            if (!listed) {
                log_info("agent host: could not ask whether a caller is listed ({})", listed.error().message);
                return listed_user_refusal(std::string(kNotServed));
            }
            if (!*listed) return listed_user_refusal(std::string(kNotServed));
            log_info("agent host: admitted a user listed for this device");
            return listed_user_allowed(check.user_id, std::nullopt);
        }
        case SignInVerdict::Refused: break;
    }
    // Reached for Refused only. Whether an account is served picks the reason given, not the
    // outcome.
    if (!serves_an_account(state)) {
        return listed_user_refusal("the Telvoro app on this Mac has not signed in to Telvoro Automation yet");
    }
    return listed_user_refusal("no valid sign-in");
}

bool is_private_source(const IpAddress& peer) {
    static const std::array<std::pair<IpAddress, unsigned>, 5> kPrivateV4{{
        {IpAddress::v4(127, 0, 0, 0), 8},
        {IpAddress::v4(10, 0, 0, 0), 8},
        {IpAddress::v4(169, 254, 0, 0), 16},
        {IpAddress::v4(172, 16, 0, 0), 12},
        {IpAddress::v4(192, 168, 0, 0), 16},
    }};
    static const IpAddress kLoopbackV6 = *IpAddress::parse("::1");
    static const IpAddress kUniqueLocal = *IpAddress::parse("fc00::");
    static const IpAddress kLinkLocal = *IpAddress::parse("fe80::");
    const std::optional<IpAddress> v4 = peer.is_v4() ? std::optional(peer) : peer.mapped_v4();
    if (v4) {
        return std::ranges::any_of(kPrivateV4,
                                   [&](const auto& range) { return ipv4_in(*v4, range.first, range.second); });
    }
    // Seven bits take in both fc and fd, so fd12::1 matches; ten bits take in fe80 to febf.
    return peer == kLoopbackV6 || ipv6_in(peer, kUniqueLocal, 7) || ipv6_in(peer, kLinkLocal, 10);
}

// Hands out a copy, which stays usable when the identity is forgotten or replaced after the lock
// is released.
std::optional<std::string> identity_device_id(DesktopHostState& state) {
    std::lock_guard lock(state.identity_mutex);
    if (!state.identity) return std::nullopt;
    return state.identity->device_id;
}

}  // namespace telvoro::machost
