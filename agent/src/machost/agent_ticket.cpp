// Agent tickets: short-lived credentials for one narrow use of this device's
// sessions, each vouched for by the account server against the identity the
// Mac app pushed. Read grants are cached briefly; a drive grant serves one
// request.

#include <algorithm>
#include <utility>
#include <vector>

#include "base/crypto.h"
#include "base/text.h"
#include "core/log.h"
#include "host/admission/device_gate.h"
#include "host/routes/router_checks.h"
#include "machost/admission.h"

namespace telvoro::machost {

namespace {

// The whole length, prefix included.
constexpr std::size_t kTicketLength = 48;
constexpr std::int64_t kIdentityMargin = 5;  // seconds the identity must still hold
constexpr std::uint64_t kMaxGrantCache = 60;  // seconds

// A cheap test of form that runs before hashing and before any question to the account server; it
// says nothing of whether the ticket exists.
bool has_ticket_form(std::string_view text) {
    if (text.size() != kTicketLength || !text.starts_with(kAgentTicketPrefix)) return false;
    return std::ranges::all_of(text.substr(kAgentTicketPrefix.size()), [](unsigned char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
}

// One answer for a malformed, spent or unknown ticket, so the caller does not learn which it was.
// refuse_scope does name a code, as the grant is confirmed by then.
TicketResult refuse_ticket() {
    log_info("agent host: refused a ticket");
    return JsonAnswer{403, Json{{"error", "AGENT-UNAUTHORISED"}}};
}

TicketResult refuse_scope(std::string_view code) {
    log_info("agent host: refused a ticket ({})", code);
    return JsonAnswer{403, Json{{"error", code}}};
}

// A member as a non-empty text: strings as they are, numbers as their decimal text.
std::optional<std::string> text_member(const Json& answer, const char* name) {
    // Numbers become text because a session id is compared with a path segment: 42 and "42" both
    // match the segment 42. Booleans, null, arrays and objects leave the text empty and count as
    // absent.
    const auto found = answer.find(name);
    if (found == answer.end()) return std::nullopt;
    std::string text;
    if (found->is_string()) {
        text = found->get<std::string>();
    } else if (found->is_number_unsigned()) {
        text = std::to_string(found->get<std::uint64_t>());
    } else if (found->is_number_integer()) {
        text = std::to_string(found->get<std::int64_t>());
    } else if (found->is_number()) {
        text = found->dump();
    }
    if (text.empty()) return std::nullopt;
    return text;
}

// A missing or non-numeric ttl gives 0, which ask_for_grant takes as a grant not to be cached.
std::uint64_t ttl_member(const Json& answer) {
    const auto found = answer.find("ttl");
    if (found == answer.end() || !found->is_number()) return 0;
    if (found->is_number_unsigned()) return found->get<std::uint64_t>();
    if (found->is_number_integer()) return saturating_cast<std::uint64_t>(found->get<std::int64_t>());
    return saturating_cast<std::uint64_t>(found->get<double>());
}

std::optional<TicketGrant> cached_grant(DesktopHostState& state, const std::string& hash, std::int64_t now) {
    std::lock_guard lock(state.tickets_mutex);
    const auto found = state.ticket_cache.find(hash);
    // The expiry second itself is already too late: a grant with expires 1060 is served at 1059
    // and not at 1060.
    if (found == state.ticket_cache.end() || !(now < found->second.expires)) return std::nullopt;
    return found->second;
}

// An early look that spares a question to the account server. It does not claim the ticket; spend
// does that.
bool is_spent(DesktopHostState& state, const std::string& hash) {
    std::lock_guard lock(state.spent_mutex);
    return state.spent_tickets.contains(hash);
}

// Marks a drive ticket used; false when another request used it first.
bool spend(DesktopHostState& state, const std::string& hash) {
    std::lock_guard lock(state.spent_mutex);
    // Looks and marks in one step under the lock. Two requests with the same ticket may both pass
    // is_spent and both get a grant, but only one insert reports a new entry.
    return state.spent_tickets.insert(hash).second;
}

void cache_grant(DesktopHostState& state, const std::string& hash, const TicketGrant& grant, std::int64_t now) {
    std::lock_guard lock(state.tickets_mutex);
    // Each insertion sweeps out the expired grants, so the cache does not keep tickets that are no
    // longer used.
    std::erase_if(state.ticket_cache, [now](const auto& entry) { return !(now < entry.second.expires); });
    state.ticket_cache.insert_or_assign(hash, grant);
}

// The identity's device and sign-in when the sign-in holds beyond the margin.
std::optional<HostIdentity> live_identity(DesktopHostState& state, std::int64_t now) {
    std::lock_guard lock(state.identity_mutex);
    if (!state.identity) return std::nullopt;
    // With now at 1000, a sign-in that expires at 1005 is refused and one that expires at 1006
    // passes. The test of now comes first because a negative value would turn into a huge one in
    // the cast.
    if (now >= 0 && state.identity->exp <= static_cast<std::uint64_t>(now) + kIdentityMargin) return std::nullopt;
    return state.identity;
}

// The account server's grant for the ticket, or the refusal to answer with.
std::variant<TicketGrant, TicketResult> ask_for_grant(DesktopHostState& state, const std::string& hash,
                                                      std::int64_t now) {
    // A copy, so no lock is held during the request, and the 401 branch can tell whether the
    // stored sign-in is still the one that was sent.
    const auto identity = live_identity(state, now);
    if (!identity || !state.account_server) return refuse_ticket();
    // The account server gets the ticket's hash, not the ticket, and is asked with the app's
    // sign-in rather than anything from the caller.
    auto checked = state.account_server->check_ticket_with_account_server(identity->sign_in, hash, identity->device_id);
    if (!checked) return refuse_ticket();
    if (checked->status == 401) {
        // The pushed sign-in is no longer good: forget it unless it was replaced meanwhile.
        std::lock_guard lock(state.identity_mutex);
        if (state.identity && same_secret(state.identity->sign_in, identity->sign_in)) state.identity.reset();
        return refuse_ticket();
    }
    const Json& answer = checked->answer;
    // A body that was not JSON arrives as null and is refused here, before the member lookups
    // below.
    if (checked->status != 200 || !answer.is_object()) return refuse_ticket();
    const auto ok = answer.find("ok");
    // Only the JSON value true passes; 1 or "true" does not.
    if (ok == answer.end() || *ok != true) return refuse_ticket();
    const auto access = answer.find("access");
    if (access == answer.end() || (*access != "read" && *access != "drive")) return refuse_ticket();

    TicketGrant grant;
    grant.access = access->get<std::string>();
    grant.tool = text_member(answer, "tool");
    grant.session_id = text_member(answer, "session_id");
    grant.input_sha256 = text_member(answer, "input_sha256");
    // Lower-cased once here, so that the digest comparison in drive_scope_allows does not depend
    // on the case the account server used.
    if (grant.input_sha256) grant.input_sha256 = to_lower_ascii(*grant.input_sha256);
    const std::uint64_t ttl = ttl_member(answer);
    if (grant.access == "drive") {
        // The ticket is spent before its scope is checked, so a request outside the scope uses it
        // up too. Drive grants are not cached, which leaves only read grants for cached_grant to
        // find.
        if (!spend(state, hash)) return refuse_ticket();
    } else if (ttl > 0) {
        // The cap is applied before the addition: at 1000 a ttl of 300 gives 1060, a ttl of 20
        // gives 1020. A read grant with ttl 0 serves this request and is asked for again at the
        // next.
        grant.expires = now + static_cast<std::int64_t>(std::min(ttl, kMaxGrantCache));
        cache_grant(state, hash, grant, now);
    }
    return grant;
}

std::optional<std::string> body_text(const std::optional<Json>& body, const char* name) {
    if (!body || !body->is_object()) return std::nullopt;
    const auto found = body->find(name);
    if (found == body->end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

// Holds references only, so it must not outlive the grant, method, segments and body it was built
// from. For /agent/devices/local/sessions/7/output, at(3) is "sessions", at(4) is "7" and at(5) is
// "output".
struct Scope {
    const TicketGrant& grant;
    const std::string& method;  // upper case
    const std::vector<std::string_view>& segments;
    const std::optional<Json>& body;

    // s3, s4 and s5 of the path.
    [[nodiscard]] std::string_view at(std::size_t i) const { return i < segments.size() ? segments[i] : ""; }
    // False when the grant names no session, so a caller that accepts such grants has to test for
    // that itself.
    [[nodiscard]] bool session_matches() const { return grant.session_id && at(4) == *grant.session_id; }
};

// The code of the refusal, or none when the grant covers the request.
std::optional<std::string_view> read_scope_refusal(const Scope& scope) {
    // A POST gets a code of its own, which tells the holder that the ticket reads only; other
    // methods get the general one.
    if (scope.method == "POST") return "AGENT-READ-ONLY";
    if (scope.method != "GET") return "AGENT-UNAUTHORISED";
    const std::string_view s3 = scope.at(3);
    if (scope.segments.size() == 4) {
        // The lists show more than one session, so a grant tied to a single session may not read
        // them.
        if ((s3 == "sessions" || s3 == "discovered") && !scope.grant.session_id) return std::nullopt;
        return "AGENT-UNAUTHORISED";
    }
    if (scope.segments.size() == 6) {
        const std::string_view s5 = scope.at(5);
        const bool readable = (s3 == "sessions" && s5 == "output") ||
                              (s3 == "discovered" && (s5 == "entries" || s5 == "activity"));
        if (readable && (!scope.grant.session_id || scope.session_matches())) return std::nullopt;
    }
    return "AGENT-UNAUTHORISED";
}

bool drive_scope_allows(const Scope& scope) {
    if (scope.method != "POST" || !scope.grant.tool) return false;
    const std::string& tool = *scope.grant.tool;
    const std::size_t count = scope.segments.size();
    const std::string_view s3 = scope.at(3);
    const std::string_view s5 = scope.at(5);
    if (tool == "session_send_input") {
        // Ties the grant to one session and, through the digest below, to one exact text: a
        // changed byte in "data" or a grant without a digest is refused.
        if (count != 6 || s3 != "sessions" || s5 != "input" || !scope.session_matches()) return false;
        const auto data = body_text(scope.body, "data");
        return data && scope.grant.input_sha256 && sha256_hex(*data) == *scope.grant.input_sha256;
    }
    if (tool == "session_start") {
        const auto mode = body_text(scope.body, "permissionMode");
        // Refused for both forms of start, whatever the case or outer spaces of the value. A body
        // without the member passes this test.
        if (mode && to_lower_ascii(trim(*mode)) == "bypasspermissions") return false;
        // With a session id the grant opens that discovered session; without one it starts a new
        // session, and neither grant serves for the other.
        if (scope.grant.session_id) return count == 6 && s3 == "discovered" && s5 == "open" && scope.session_matches();
        return count == 4 && s3 == "sessions";
    }
    if (tool == "session_stop") return count == 6 && s3 == "sessions" && s5 == "stop" && scope.session_matches();
    // A tool not named above is refused, so a new one needs its own rule here.
    return false;
}

std::optional<std::string_view> scope_refusal(const TicketGrant& grant, const TicketCall& call) {
    const std::string method = method_upper_case(call.method);
    std::vector<std::string_view> segments;
    for (std::string_view part : split(call.path, '/')) {
        // Empty parts are dropped, so doubled or trailing slashes do not shift the positions:
        // /agent/devices/local//sessions/ still gives four segments with "sessions" at 3.
        if (!part.empty()) segments.push_back(part);
    }
    // Settled before the count of segments, since this path has only three. Read and drive grants
    // alike may GET it.
    if (call.path == "/agent/cli/detect") {
        return method == "GET" ? std::nullopt : std::optional<std::string_view>("AGENT-UNAUTHORISED");
    }
    if (segments.size() < 4 || segments.size() > 6 || segments[0] != "agent" || segments[1] != "devices" ||
        segments[2] != "local") {
        return "AGENT-UNAUTHORISED";
    }
    const Scope scope{grant, method, segments, call.body};
    if (grant.access == "read") return read_scope_refusal(scope);
    if (drive_scope_allows(scope)) return std::nullopt;
    return "AGENT-UNAUTHORISED";
}

}  // namespace

// Goes from cheap to costly: form, path and the spent list come first, then the cache, and only
// then the account server. The scope is checked on each request, whether the grant was cached or
// just given.
TicketResult check_agent_ticket(const TicketCall& call, DesktopHostState& state) {
    const std::string_view ticket = trim(call.credential);
    if (!has_ticket_form(ticket)) return refuse_ticket();
    if (call.path != "/agent/cli/detect" && !call.path.starts_with("/agent/devices/local/")) return refuse_ticket();
    const std::string hash = sha256_hex(ticket);
    if (is_spent(state, hash)) return refuse_ticket();

    // Read once, so the cache lookup, the identity's margin and the new expiry all count from the
    // same second.
    const std::int64_t now = state.clock->now_unix();
    std::optional<TicketGrant> grant = cached_grant(state, hash, now);
    if (!grant) {
        auto asked = ask_for_grant(state, hash, now);
        if (auto* refused = std::get_if<TicketResult>(&asked)) return std::move(*refused);
        grant = std::get<TicketGrant>(std::move(asked));
    }
    if (auto code = scope_refusal(*grant, call)) return refuse_scope(*code);

    // The tool name comes from the account server's answer, so control characters are replaced
    // before it enters the log.
    log_info("agent host: a plugin ticket used ({} / {})", replace_control_chars(grant->tool.value_or("")),
             grant->access);
    std::optional<std::string> served;
    {
        // Copied under the lock, because an identity call on another thread may be binding the
        // account.
        std::lock_guard lock(state.identity_mutex);
        served = state.served_account;
    }
    const CallerAccess access = grant->access == "drive" ? CallerAccess::Drive : CallerAccess::ReadOnly;
    return AdmissionOutcome<CallerRole>(CallerRole{std::move(served), access});
}

}  // namespace telvoro::machost
