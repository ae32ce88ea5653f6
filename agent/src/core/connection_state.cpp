/*
 * Runs a state machine that turns identity checks, bridge failures, wake-ups and retry timers into
 * one current state and reason. The caller builds a ConnectionState from its first check, then
 * passes each later event to advance_connection_state, which asks a per-event helper for a
 * candidate and records a transition only if state or reason differs. Helpers may update failure
 * counts and removal records even when no transition follows. Retry delays, duties and log lines
 * are derived from the resulting state, so they must be asked for after the event has been
 * applied.
 */
#include "core/connection_state.h"

#include <algorithm>
#include <limits>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>

namespace telvoro {

namespace {

using Kind = ConnectionStateKind;
using Reason = ConnectionReason;

constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// Saturates instead of wrapping: a counter back at 0 would restart the retry backoff or allow
// fresh session attempts.
void bump(std::uint32_t& counter) {
    if (counter < kU32Max) ++counter;
}

// A candidate (state, reason) chosen by an event; none means ignored.
struct Candidate {
    Kind state;
    Reason reason;
};

Reason reason_of(UnpairedReason reason) {
    return reason == UnpairedReason::IdentityMissing ? Reason::IdentityMissing : Reason::IdentityUnreadable;
}

Reason reason_of(ConfigRefusal refusal) {
    return refusal == ConfigRefusal::ConfigMixed ? Reason::ConfigMixed : Reason::ConfigInvalid;
}

// The switch has no default, so a compiler can warn when a new cause is left out; the return after
// it only catches values outside the enumeration.
Reason reason_of(TransientCause cause) {
    switch (cause) {
        case TransientCause::NetworkDown: return Reason::NetworkDown;
        case TransientCause::ConnectionLost: return Reason::ConnectionLost;
        case TransientCause::RetryLater: return Reason::RetryLater;
        case TransientCause::ServerError: return Reason::ServerError;
    }
    return Reason::ServerError;
}

// Configuration refusals are set apart because neither a retry timer nor a wake-up ends them, only
// an identity check that comes back without a refusal.
bool is_config_refusal(const ConnectionState& s) {
    return s.state == Kind::Refused &&
           (s.reason == Reason::ConfigMixed || s.reason == Reason::ConfigInvalid);
}

bool is_session_state(Kind state) {
    return state == Kind::Registering || state == Kind::Active || state == Kind::Offline;
}

// The order of the tests sets the priority: a failed identity wins over a configuration refusal,
// and both apply from any state. Only when both are usable does the present state decide whether
// to register.
std::optional<Candidate> on_evaluated(ConnectionState& s, const IdentityCheck& check, bool identity_changed) {
    if (const auto* failed = std::get_if<UnpairedReason>(&check.identity)) {
        return Candidate{Kind::Unpaired, reason_of(*failed)};
    }
    if (check.refusal) return Candidate{Kind::Refused, reason_of(*check.refusal)};
    if (s.state == Kind::Unpaired) {
        // A device the service removed stays unpaired until its identity changes.
        if (s.reason == Reason::DeviceRemoved && s.removed_identity == s.identity_key) return std::nullopt;
        // Reached when the identity failure is over or the key differs from the removed one, so
        // the old removal record no longer applies.
        s.removed_identity.reset();
        return Candidate{Kind::Registering, Reason::Start};
    }
    if (is_config_refusal(s)) return Candidate{Kind::Registering, Reason::Start};
    // Other refusals wait for their retry timer unless the key changed. A new key clears the
    // attempt count, so its next refusal starts at the shortest delay again.
    if (s.state == Kind::Refused && identity_changed) {
        s.refused_attempts = 0;
        return Candidate{Kind::Registering, Reason::Start};
    }
    // A usable check leaves registering, active and offline as they are.
    return std::nullopt;
}

// Failures that arrive while unpaired or refused are dropped before they can touch the failure
// count. Otherwise session and authentication failures share one count, and a transient failure
// leads to offline without raising it.
std::optional<Candidate> on_failed(ConnectionState& s, const BridgeRefusal& refusal) {
    if (!is_session_state(s.state)) return std::nullopt;
    return std::visit(
        [&](const auto& r) -> std::optional<Candidate> {
            using R = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<R, BridgeRefusal::NewSession>) {
                bump(s.session_failures);
                // From registering(start), the first failure gives registering(session_invalid),
                // the second gives the same state and so no transition, and the third refuses.
                // Only a successful registration or a changed identity resets the count, so a
                // retry after a refusal that fails this way again is refused at once.
                if (s.session_failures <= 2) return Candidate{Kind::Registering, Reason::SessionInvalid};
                return Candidate{Kind::Refused, Reason::SessionRejected};
            } else if constexpr (std::is_same_v<R, BridgeRefusal::Reauth>) {
                bump(s.session_failures);
                // A retired key keeps its reason in both registering and refused, while other
                // authentication failures change from auth_refused to credential_invalid at the
                // third failure.
                const bool retired = r.kind == ReauthKind::KeyRetired;
                if (s.session_failures <= 2) {
                    return Candidate{Kind::Registering, retired ? Reason::KeyRetired : Reason::AuthRefused};
                }
                return Candidate{Kind::Refused, retired ? Reason::KeyRetired : Reason::CredentialInvalid};
            } else if constexpr (std::is_same_v<R, BridgeRefusal::Replaced>) {
                return Candidate{Kind::Refused, Reason::Replaced};
            } else {
                return Candidate{Kind::Offline, reason_of(r.cause)};
            }
        },
        refusal.value);
}

// The first report for an identity stores its time and refuses. Later reports compare against that
// time, and the stored record survives the retries in between; a successful registration or a
// changed identity clears it. With reports at 0, 1800 and 3600 s, the third unpairs the device.
// Time alone does nothing: another report has to arrive.
std::optional<Candidate> on_device_removed(ConnectionState& s, std::int64_t now) {
    if (s.state == Kind::Unpaired) return std::nullopt;
    if (!s.removal_seen || s.removal_seen->identity_key != s.identity_key) {
        s.removal_seen = RemovalSeen{s.identity_key, now};
        return Candidate{Kind::Refused, Reason::DeviceRemoved};
    }
    // The service gets an hour to change its mind before the device counts as removed.
    if (now - s.removal_seen->at < 3600) return Candidate{Kind::Refused, Reason::DeviceRemoved};
    s.removal_seen.reset();
    // Remembers which key was removed, so that on_evaluated can ignore further checks that still
    // find the same one.
    s.removed_identity = s.identity_key;
    return Candidate{Kind::Unpaired, Reason::DeviceRemoved};
}

// Picks the target without writing state or reason, which advance_connection_state still needs for
// its comparison and for the transition's "from" text. The helpers may change counters and removal
// records here.
std::optional<Candidate> choose_candidate(ConnectionState& s, const ConnectionEvent& event,
                                          bool identity_changed, std::int64_t now) {
    return std::visit(
        [&](const auto& e) -> std::optional<Candidate> {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, IdentityCheck>) {
                return on_evaluated(s, e, identity_changed);
            } else if constexpr (std::is_same_v<E, ConnectionEvent::Registered>) {
                // A success counts only while registering, so a late one cannot lift a refusal or
                // an unpaired state. It also ends the failure streak and any pending removal.
                if (s.state != Kind::Registering) return std::nullopt;
                s.session_failures = 0;
                s.removal_seen.reset();
                return Candidate{Kind::Active, Reason::None};
            } else if constexpr (std::is_same_v<E, BridgeRefusal>) {
                return on_failed(s, e);
            } else if constexpr (std::is_same_v<E, ConnectionEvent::DeviceRemoved>) {
                return on_device_removed(s, now);
            } else if constexpr (std::is_same_v<E, ConnectionEvent::Wake>) {
                if (s.state == Kind::Active || s.state == Kind::Offline) {
                    return Candidate{Kind::Registering, Reason::Wake};
                }
                // Returning the present state is not the same as returning none: no transition is
                // recorded, but the caller still clears the retry hint.
                if (s.state == Kind::Registering) return Candidate{s.state, s.reason};
                return std::nullopt;
            } else {
                // This last branch handles RetryDue, the one alternative not named above; a new
                // event type would land here too unless it gets its own branch.
                if (s.state == Kind::Offline || (s.state == Kind::Refused && !is_config_refusal(s))) {
                    return Candidate{Kind::Registering, Reason::Retry};
                }
                return std::nullopt;
            }
        },
        event.value);
}

// Only a transient refusal can carry a hint. For other events the result is none, which wipes an
// older hint once the event has produced a candidate.
std::optional<std::uint32_t> hint_of(const ConnectionEvent& event) {
    if (const auto* refusal = std::get_if<BridgeRefusal>(&event.value)) {
        if (const auto* transient = std::get_if<BridgeRefusal::Transient>(&refusal->value)) {
            return transient->retry_hint;
        }
    }
    return std::nullopt;
}

}  // namespace

std::string_view connection_state_name(ConnectionStateKind state) {
    switch (state) {
        case Kind::Unpaired: return "unpaired";
        case Kind::Registering: return "registering";
        case Kind::Active: return "active";
        case Kind::Offline: return "offline";
        case Kind::Refused: return "refused";
    }
    return "unpaired";
}

std::string_view connection_reason_text(ConnectionReason reason) {
    switch (reason) {
        case Reason::None: return "";
        case Reason::IdentityMissing: return "identity_missing";
        case Reason::IdentityUnreadable: return "identity_unreadable";
        case Reason::DeviceRemoved: return "device_removed";
        case Reason::Start: return "start";
        case Reason::Retry: return "retry";
        case Reason::SessionInvalid: return "session_invalid";
        case Reason::AuthRefused: return "auth_refused";
        case Reason::KeyRetired: return "key_retired";
        case Reason::Wake: return "wake";
        case Reason::NetworkDown: return "network_down";
        case Reason::ConnectionLost: return "connection_lost";
        case Reason::RetryLater: return "retry_later";
        case Reason::ServerError: return "server_error";
        case Reason::BridgeUnreachable: return "bridge_unreachable";
        case Reason::CredentialInvalid: return "credential_invalid";
        case Reason::SessionRejected: return "session_rejected";
        case Reason::ConfigMixed: return "config_mixed";
        case Reason::ConfigInvalid: return "config_invalid";
        case Reason::Replaced: return "replaced";
    }
    return "";
}

// Active yields none rather than an empty name, which lets format_connection_state print "active"
// without empty parentheses.
std::optional<std::string_view> connection_reason_name(ConnectionStateKind state, ConnectionReason reason) {
    if (state == Kind::Active) return std::nullopt;
    return connection_reason_text(reason);
}

std::string format_connection_state(ConnectionStateKind state, ConnectionReason reason) {
    const auto name = connection_reason_name(state, reason);
    if (!name) return std::string(connection_state_name(state));
    return fmt::format("{}({})", connection_state_name(state), *name);
}

std::optional<std::string> identity_key_of(const IdentityCheck& check) {
    if (const auto* key = std::get_if<std::string>(&check.identity)) return *key;
    return std::nullopt;
}

std::string_view connection_event_cause(const ConnectionEvent& event) {
    return std::visit(
        [](const auto& e) -> std::string_view {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, IdentityCheck>) return "evaluated";
            else if constexpr (std::is_same_v<E, ConnectionEvent::Registered>) return "registered";
            else if constexpr (std::is_same_v<E, BridgeRefusal>) return "failed";
            else if constexpr (std::is_same_v<E, ConnectionEvent::DeviceRemoved>) return "device_removed";
            else if constexpr (std::is_same_v<E, ConnectionEvent::Wake>) return "wake";
            else return "retry_due";
        },
        event.value);
}

// Uses the same priority as on_evaluated: failed identity, then configuration refusal, then
// registering. The first transition has no "from", which the log shows as "-".
ConnectionState initial_connection_state(const IdentityCheck& check, std::int64_t now) {
    ConnectionState s;
    if (const auto* failed = std::get_if<UnpairedReason>(&check.identity)) {
        s.state = Kind::Unpaired;
        s.reason = reason_of(*failed);
    } else if (check.refusal) {
        s.state = Kind::Refused;
        s.reason = reason_of(*check.refusal);
        // Counts the starting refusal as the first attempt, as advance_connection_state would on
        // entering refused.
        s.refused_attempts = 1;
    } else {
        s.state = Kind::Registering;
        s.reason = Reason::Start;
    }
    s.since = now;
    s.identity_key = identity_key_of(check);
    s.last_transition = {std::nullopt, format_connection_state(s.state, s.reason), "start", now};
    count_transition_reason(s, s.state, s.reason);
    return s;
}

// The identity key is updated before a candidate is chosen, because on_evaluated compares the new
// key with the removed one.
std::optional<LastTransition> advance_connection_state(ConnectionState& s, const ConnectionEvent& event,
                                                       std::int64_t now) {
    bool identity_changed = false;
    if (const auto* check = std::get_if<IdentityCheck>(&event.value)) {
        auto key = identity_key_of(*check);
        // A failed identity has no key, so losing a key and getting one back both count as
        // changes, while two failed checks in a row do not.
        if (key != s.identity_key) {
            identity_changed = true;
            s.removal_seen.reset();
            s.session_failures = 0;
        }
        s.identity_key = std::move(key);
    }

    const auto candidate = choose_candidate(s, event, identity_changed, now);
    if (!candidate) return std::nullopt;

    // Set before the comparison below, so a repeated offline failure with the same reason still
    // brings in its newer hint.
    s.retry_hint = hint_of(event);

    const bool same = candidate->state == s.state &&
                      (s.state == Kind::Active || candidate->reason == s.reason);
    // A repeat leaves the start time, attempt counts and reason counters alone; only what the
    // helpers changed and the hint remain.
    if (same) return std::nullopt;

    // Registering resets neither count, so a cycle of offline, registering and offline again keeps
    // lengthening the backoff. Moving from one offline reason to another also counts as an
    // attempt.
    switch (candidate->state) {
        case Kind::Offline: bump(s.offline_attempts); break;
        case Kind::Refused:
            s.offline_attempts = 0;
            bump(s.refused_attempts);
            break;
        case Kind::Unpaired:
        case Kind::Active:
            s.offline_attempts = 0;
            s.refused_attempts = 0;
            break;
        case Kind::Registering: break;
    }

    // Must be built before state and reason are overwritten, or "from" would show the new state.
    LastTransition transition{format_connection_state(s.state, s.reason),
                              format_connection_state(candidate->state, candidate->reason),
                              std::string(connection_event_cause(event)), now};
    s.state = candidate->state;
    s.reason = candidate->reason;
    s.since = now;
    count_transition_reason(s, s.state, s.reason);
    s.last_transition = transition;
    return transition;
}

// None means that no timer should run: for registering, active and unpaired, and for configuration
// refusals.
std::optional<std::uint32_t> retry_delay_for(const ConnectionState& s) {
    if (s.state == Kind::Refused) {
        switch (s.reason) {
            case Reason::CredentialInvalid:
            case Reason::KeyRetired:
            case Reason::SessionRejected:
                // The delay grows with each entry into refused: 30, 60, 120, 300, then 600 s from
                // the fifth on.
                switch (s.refused_attempts) {
                    case 0:
                    case 1: return 30;
                    case 2: return 60;
                    case 3: return 120;
                    case 4: return 300;
                    default: return 600;
                }
            case Reason::DeviceRemoved:
            case Reason::Replaced: return 1800;
            default: return std::nullopt;  // a configuration refusal heals only when it is fixed
        }
    }
    if (s.state == Kind::Offline) {
        // A hint from the service replaces the computed backoff, but is held to 15 minutes.
        if (s.retry_hint) return std::min<std::uint32_t>(*s.retry_hint, 900);
        // Attempts 1, 2 and 3 wait 5, 10 and 20 s; the seventh would be 320 and is cut to 300. The
        // zero test keeps the unsigned subtraction from wrapping, and the limit of 16 keeps the
        // shift within 32 bits however high the count gets.
        const std::uint32_t k = std::min<std::uint32_t>(s.offline_attempts == 0 ? 0 : s.offline_attempts - 1, 16);
        return std::min<std::uint32_t>(5u << k, 300);
    }
    return std::nullopt;
}

// Counters are keyed by reason text, so refused(device_removed) and unpaired(device_removed) add
// to the same entry.
void count_transition_reason(ConnectionState& s, ConnectionStateKind new_state, ConnectionReason reason) {
    if (new_state == Kind::Registering || new_state == Kind::Active) return;
    bump(s.counters[std::string(connection_reason_text(reason))]);
}

// Values are positional and must follow the field order of ConnectionDuties: bridge, vipd, host,
// presence, update, trust. Trust is off exactly where vipd is stopped.
ConnectionDuties duties_for(ConnectionStateKind state) {
    switch (state) {
        case Kind::Unpaired: return {"none", "stop", "off", "off", true, false};
        case Kind::Registering: return {"register", "keep", "keep", "on", true, true};
        case Kind::Active: return {"connected", "run", "on", "on", true, true};
        case Kind::Offline: return {"retry_backoff", "run", "on", "queued", true, true};
        case Kind::Refused: return {"retry_hourly", "stop", "hello_only", "best_effort", true, false};
    }
    return {"none", "stop", "off", "off", true, false};
}

// Repeats are tracked per pair of "from" and "to" texts, reasons included but not the cause, so
// the same change with another cause is held back as well.
std::optional<std::string> TransitionLog::line_for(const LastTransition& transition, const ConnectionState& state,
                                                   const std::optional<std::string>& problem, std::int64_t now) {
    const std::string from = transition.from.value_or("-");
    Entry& entry = entries_[fmt::format("{}>{}", from, transition.to)];
    // The window runs from the last written line, and held-back repeats do not extend it. After a
    // line at 1000, repeats at 1200 and 1500 are held, and one at 1600 is written with "2 more".
    if (entry.last_logged && now - *entry.last_logged < 600) {
        bump(entry.held_back);
        return std::nullopt;
    }

    std::string line = fmt::format("state: {} -> {} [{}]", from, transition.to, transition.cause);
    // The 10 is the 600 s window in minutes, so the two must change together.
    if (entry.held_back != 0) line += fmt::format(" ({} more in the last {} min)", entry.held_back, 10);
    if (problem) line += fmt::format(" - {}", *problem);
    if (state.state == Kind::Refused) {
        // A configuration refusal has no delay, so its line ends without a retry note.
        if (const auto delay = retry_delay_for(state)) {
            // These are the reasons with growing delays in retry_delay_for; keep both lists in
            // step. The others wait 1800 s and are logged as "every 30 min".
            const bool rereads = state.reason == Reason::CredentialInvalid || state.reason == Reason::KeyRetired ||
                                 state.reason == Reason::SessionRejected;
            if (rereads) {
                line += fmt::format(" - retry {} in {} s (re-reading the identity)", state.refused_attempts, *delay);
            } else {
                line += fmt::format(" - cannot heal by itself; one try every {} min", *delay / 60);
            }
        }
    }

    // Reached only when a line is written, which starts a new window and a new count for this
    // pair.
    entry.last_logged = now;
    entry.held_back = 0;
    return line;
}

}  // namespace telvoro
