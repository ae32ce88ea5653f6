#pragma once
// The agent's one view of its standing with the service: states and reasons,
// the events that move them, retry delays, duties, and the transition log lines.
//
// Pure: times are Unix seconds passed in; nothing here logs or touches files.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "core/bridge_refusal.h"

namespace telvoro {

enum class ConnectionStateKind : std::uint8_t { Unpaired, Registering, Active, Offline, Refused };

// Every reason name of every state; a name shared by two states (key_retired,
// device_removed) is one value. None is the reason of `active`.
enum class ConnectionReason : std::uint8_t {
    None,
    // unpaired
    IdentityMissing,
    IdentityUnreadable,
    DeviceRemoved,
    // registering
    Start,
    Retry,
    SessionInvalid,
    AuthRefused,
    KeyRetired,
    Wake,
    // offline
    NetworkDown,
    ConnectionLost,
    RetryLater,
    ServerError,
    BridgeUnreachable,
    // refused
    CredentialInvalid,
    SessionRejected,
    ConfigMixed,
    ConfigInvalid,
    Replaced,
};

// "unpaired", "registering", "active", "offline", "refused".
std::string_view connection_state_name(ConnectionStateKind state);
// The reason's own name ("" for None).
std::string_view connection_reason_text(ConnectionReason reason);
// The reason's name, or none for `active`.
std::optional<std::string_view> connection_reason_name(ConnectionStateKind state, ConnectionReason reason);
// "refused(replaced)", "registering(start)", "active".
std::string format_connection_state(ConnectionStateKind state, ConnectionReason reason);

enum class UnpairedReason { IdentityMissing, IdentityUnreadable };
enum class ConfigRefusal { ConfigMixed, ConfigInvalid };

// The outcome of reading the identity and the properties file; also the
// `evaluated` event.
struct IdentityCheck {
    // "identity: {}" or "config: {}", or none when both are usable.
    std::optional<std::string> message;
    // The identity key ("<user id>/<device id>"), or why the device is unpaired.
    std::variant<std::string, UnpairedReason> identity;
    std::optional<ConfigRefusal> refusal;
    std::optional<std::string> device_id;
};

// The identity key, or none when the identity failed.
std::optional<std::string> identity_key_of(const IdentityCheck& check);

struct ConnectionEvent {
    struct Registered {};
    struct DeviceRemoved {};
    struct Wake {};
    struct RetryDue {};

    // IdentityCheck is `evaluated`; BridgeRefusal is `failed`.
    std::variant<IdentityCheck, Registered, BridgeRefusal, DeviceRemoved, Wake, RetryDue> value;

    static ConnectionEvent evaluated(IdentityCheck check) { return {std::move(check)}; }
    static ConnectionEvent registered() { return {Registered{}}; }
    static ConnectionEvent failed(BridgeRefusal refusal) { return {std::move(refusal)}; }
    static ConnectionEvent device_removed() { return {DeviceRemoved{}}; }
    static ConnectionEvent wake() { return {Wake{}}; }
    static ConnectionEvent retry_due() { return {RetryDue{}}; }
};

// The cause a transition records: "evaluated", "registered", "failed",
// "device_removed", "wake", "retry_due".
std::string_view connection_event_cause(const ConnectionEvent& event);

struct LastTransition {
    std::optional<std::string> from;
    std::string to;
    std::string cause;
    std::int64_t at = 0;
    bool operator==(const LastTransition&) const = default;
};

struct RemovalSeen {
    std::optional<std::string> identity_key;
    std::int64_t at = 0;
    bool operator==(const RemovalSeen&) const = default;
};

struct ConnectionState {
    ConnectionStateKind state = ConnectionStateKind::Registering;
    ConnectionReason reason = ConnectionReason::Start;
    std::int64_t since = 0;
    std::optional<std::string> identity_key;
    std::optional<std::string> removed_identity;
    std::optional<RemovalSeen> removal_seen;
    std::optional<std::uint32_t> retry_hint;
    std::uint32_t session_failures = 0;
    std::uint32_t offline_attempts = 0;
    std::uint32_t refused_attempts = 0;
    std::map<std::string, std::uint32_t> counters;  // by reason name
    LastTransition last_transition;
};

// The state the run loop starts with, from its first identity check.
ConnectionState initial_connection_state(const IdentityCheck& check, std::int64_t now);

// Applies one event; the transition record when the state changed, else none.
std::optional<LastTransition> advance_connection_state(ConnectionState& state,
                                                       const ConnectionEvent& event, std::int64_t now);

// Seconds before the next automatic try, or none.
std::optional<std::uint32_t> retry_delay_for(const ConnectionState& state);

// Adds 1 to the counter of the reason unless the state is registering or active.
void count_transition_reason(ConnectionState& state, ConnectionStateKind new_state,
                             ConnectionReason reason);

struct ConnectionDuties {
    std::string_view bridge;
    std::string_view vipd;
    std::string_view host;
    std::string_view presence;
    bool update = true;
    bool trust = true;
    bool operator==(const ConnectionDuties&) const = default;
};

ConnectionDuties duties_for(ConnectionStateKind state);

// The log lines of transitions: the same change repeated within 600 s is
// logged once, and the next line after the window says how many were left out.
class TransitionLog {
public:
    // The line to log at INFO for this transition, or none when it is held back.
    // `state` is the state after the transition; `problem` the identity or
    // configuration problem message the run loop holds.
    std::optional<std::string> line_for(const LastTransition& transition, const ConnectionState& state,
                                        const std::optional<std::string>& problem, std::int64_t now);

private:
    struct Entry {
        std::optional<std::int64_t> last_logged;
        std::uint32_t held_back = 0;
    };
    std::map<std::string, Entry> entries_;
};

}  // namespace telvoro
