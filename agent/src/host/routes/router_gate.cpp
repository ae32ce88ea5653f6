// The router's way through the gate: a caller whose answer the gate already
// has is judged here on the host thread; any other waits for its look-up, and
// its connection is let go once the caller has gone (the look-up keeps its
// place a while, for the caller's next try).

#include <utility>

#include <boost/asio/post.hpp>

#include "base/text.h"
#include "core/log.h"
#include "host/routes/router_exchange.h"
#include "host/wire/answers.h"
#include "host/wire/connection_socket.h"
#include "platform/socket_state.h"

namespace telvoro {

namespace asio = boost::asio;

namespace {

constexpr std::chrono::seconds kFullNoteEvery{60};

// Read from the kernel without touching the connection's bytes: gone once
// our side was shut (it gave way) or the connection reset, or when the peer
// ended its sending side with less of a body still due than it sent. A peer
// that ends its side after a whole request is still answered, as HTTP lets it.
// `body_due`: the Content-Length of a body not yet read, of which at most one
// read's worth came with the head.
bool connection_gone(int fd, std::optional<std::size_t> body_due) {
    const auto standing = tcp_standing(fd);
    if (!standing || *standing == TcpStanding::Established) return false;
    if (*standing == TcpStanding::Ended) return true;
    if (!body_due) return false;
    const auto arrived = unread_bytes(fd);
    if (!arrived) return false;
    return *arrived == 0 || *arrived + kBodyReadSize < *body_due;
}

// What waits on the host thread for a look-up.
struct LookupContinuation {
    std::shared_ptr<HostConnection> connection;
    std::function<void(GateOutcome)> then;
    std::function<void()> gone;
};

// The gate's outcome, at once when it has one, else from a look-up; `gone`
// instead when the caller went before it ran.
void gate_outcome(const std::shared_ptr<HostConnection>& connection, const std::optional<std::string>& credential,
                  std::optional<std::size_t> body_due, std::function<void(GateOutcome)> then, std::function<void()> gone) {
    HostContext& context = *connection->context;
    if (!context.gate || !context.gate_lookups) return then(GateUnavailable{"no device gate"});
    if (auto decided = check_device_gate_at_once(*context.gate, credential)) return then(std::move(*decided));
    // The owner's device is favoured before its credential is known: its
    // look-ups and its waits have room that others cannot take.
    const bool owner_device = context.owner_devices.known(connection->canonical, context.clock->now());
    // A caller waiting for its look-up holds its place until judged: such
    // places, with those of callers without Owner access, leave room over the
    // total for connections that may still give way to the owner's. One
    // address holds a share of those for credentials never allowed.
    const std::string_view trimmed = trim(*credential);
    const bool known = context.gate->owner_allowed_before(trimmed) || context.gate->allowed_before(trimmed);
    if (!connection->wait_on_gate(owner_device, known)) {
        context.gate_lookups->note_turned_away();
        return then(GateUnavailable{std::string(kLookupsFull)});
    }

    auto waiting = std::make_shared<LookupContinuation>(LookupContinuation{connection, std::move(then), std::move(gone)});
    LookupWaiter waiter;
    waiter.address = connection->canonical;
    waiter.owner_device = owner_device;
    waiter.gone = [fd = connection->socket.native_handle(), body_due] { return connection_gone(fd, body_due); };
    // Runs on a look-up worker: the continuation moves into the host thread's
    // queue, so the connection is never let go on the worker.
    waiter.done = [executor = connection->socket.get_executor(),
                   held = waiting](std::optional<GateOutcome> outcome) mutable {
        asio::post(executor, [held = std::move(held), outcome = std::move(outcome)]() mutable {
            held->connection->gate_wait_over();
            if (!outcome) return held->gone();
            held->then(std::move(*outcome));
        });
    };
    const auto admission = context.gate_lookups->submit(std::string(trim(*credential)), std::move(waiter));
    if (admission == LookupAdmission::Full) {
        connection->gate_wait_over();
        waiting->then(GateUnavailable{std::string(kLookupsFull)});
    }
}

// The owner's credential is kept in a memory of its own, so its next
// look-up goes in the owner's lane whatever members present meanwhile.
void remember_owner(HostContext& context, const std::optional<std::string>& credential) {
    if (context.gate && credential) context.gate->note_owner_allowed(trim(*credential));
}

// A caller that went while its look-up waited: its place goes back and
// nothing is answered; a body still due is not read.
std::function<void()> let_go(const std::shared_ptr<HostConnection>& connection,
                             const std::shared_ptr<PendingBody>& body) {
    return [connection, body] {
        if (body) body->finish();
        connection->let_go_place();
    };
}

}  // namespace

void admit_agentic(const std::shared_ptr<HostConnection>& connection, const std::optional<std::string>& credential,
                   const std::shared_ptr<PendingBody>& body, std::function<void(AdmissionOutcome<CallerRole>)> then) {
    gate_outcome(
        connection, credential, body ? std::optional<std::size_t>(body->length()) : std::nullopt,
        [connection, credential, then = std::move(then)](GateOutcome outcome) {
            auto admitted = agentic_caller_of(std::move(outcome), *connection->context->gate);
            const auto* role = std::get_if<CallerRole>(&admitted);
            if (role && role->access == CallerAccess::Owner) remember_owner(*connection->context, credential);
            then(std::move(admitted));
        },
        let_go(connection, body));
}

void admit_device(const std::shared_ptr<HostConnection>& connection, const std::optional<std::string>& credential,
                  const std::shared_ptr<PendingBody>& body, std::function<void(AdmissionOutcome<DeviceCaller>)> then) {
    gate_outcome(
        connection, credential, body ? std::optional<std::size_t>(body->length()) : std::nullopt,
        [connection, credential, then = std::move(then)](GateOutcome outcome) {
            if (!connection->context->gate) return then(AdmissionUnavailable{"no device gate"});
            auto admitted = device_caller_of(std::move(outcome), credential, *connection->context->gate);
            const auto* caller = std::get_if<DeviceCaller>(&admitted);
            if (caller && access_of(caller->rights) == CallerAccess::Owner) {
                remember_owner(*connection->context, credential);
            }
            then(std::move(admitted));
        },
        let_go(connection, body));
}

bool lookups_full(const AdmissionUnavailable& unavailable) {
    return unavailable.error == kLookupsFull;
}

RefusalAnswer answer_lookups_full(HostConnection& connection) {
    HostContext& context = *connection.context;
    // One line a minute however many are turned away: a flood must not fill the log.
    if (const auto count = context.gate_lookups->full_since_last_note(context.clock->now(), kFullNoteEvery)) {
        log_warn("agentic lumo: sign-in checks at their limit; {} caller(s) told to try again shortly", *count);
    }
    return {503, agent_error_json("AGENT-GATE-UNAVAILABLE",
                                  "this device cannot check your sign-in right now; try again shortly")};
}

}  // namespace telvoro
