// The driver of the bridge thread: gate, configuration, session fetch,
// registration, connect, session, and the wait after a failure, over and over
// until the run loop says stopping.

#include <variant>

#include "base/clock.h"
#include "base/json.h"
#include "base/text.h"
#include "core/config.h"
#include "core/log.h"
#include "service/bridge_session.h"
#include "service/refusal.h"
#include "service/signing.h"

namespace telvoro {

namespace {

namespace asio = boost::asio;

// What the driver carries from one pass of its loop to the next. The session survives a lost
// connection, so a reconnect can skip the fetch, and the registration too once that has succeeded.
struct DriverState {
    std::optional<ReloadError> last_logged;
    Backoff backoff;
    std::optional<BridgeSession> session;
    bool registration_needed = true;
};

struct Stop {};
struct Restart {};
// The outcome of one step: go on, a failure to wait after, the driver's end, or
// back to the top without waiting.
using Step = std::variant<std::monostate, BridgeRefusal, Stop, Restart>;

BridgeRefusal transient(TransientCause cause) {
    return {BridgeRefusal::Transient{cause, std::nullopt}};
}

bool is_stop(const Step& step) {
    return std::holds_alternative<Stop>(step);
}

// Takes one pass after another through gate, configuration, session, registration and connection.
// Each step returns a Step, and run() alone decides from it whether to go on, wait, start over or
// end. The coroutines share state_ without a lock because they run one after another on the
// runtime's thread.
class Driver {
public:
    Driver(BridgeRuntime& runtime, DriverInputs inputs)
        : runtime_(runtime), in_(std::move(inputs)),
          state_{std::nullopt,
                 new_backoff(runtime.settings.backoff_schedule, runtime.random, runtime.settings.backoff_unit),
                 std::nullopt, true} {}

    asio::awaitable<void> run();

private:
    asio::awaitable<Step> fetch_session(const BridgeContext& context);
    asio::awaitable<Step> register_device(const BridgeContext& context);
    asio::awaitable<Step> connect_and_serve(const BridgeContext& context);
    asio::awaitable<WaitEnd> after_refusal(const BridgeRefusal& refusal);
    void drop_session();
    [[nodiscard]] const WatchReader<ConnectionView>& view() const { return in_.link.view; }

    BridgeRuntime& runtime_;
    DriverInputs in_;
    DriverState state_;
};

asio::awaitable<void> Driver::run() {
    const auto& timings = runtime_.settings.timings;
    for (;;) {
        auto current = view().get();
        if (current.stopping || view().closed()) co_return;
        // In these two states there is no point in trying. Without a delay the wait ends when the
        // state's kind or reason changes, or on stopping, and the loop then looks again.
        if (current.kind == ConnectionStateKind::Unpaired || current.kind == ConnectionStateKind::Refused) {
            WaitEnd end = co_await wait_before_reconnect(runtime_, in_.link, std::nullopt);
            if (end == WaitEnd::Stop) co_return;
            continue;
        }

        // The configuration is read again on each pass, so a changed key or URL takes effect at
        // the next attempt.
        auto reloaded = in_.reloader->reload_device_context();
        if (!reloaded) {
            // The same error is logged once, not at every retry. The reset after a good reload
            // lets it be logged again if it comes back later.
            if (state_.last_logged != reloaded.error()) {
                log_warn("bridge client waits: {}", reload_error_debug(reloaded.error()));
                state_.last_logged = reloaded.error();
            }
            WaitEnd end = co_await wait_before_reconnect(runtime_, in_.link, timings.config_retry);
            if (end == WaitEnd::Stop) co_return;
            continue;
        }
        state_.last_logged.reset();
        const BridgeContext context = std::move(*reloaded);

        // A default Step holds monostate, which means go on; a step that is skipped therefore
        // counts as done.
        Step step;
        if (!state_.session) step = co_await fetch_session(context);
        if (std::holds_alternative<std::monostate>(step) && state_.registration_needed) {
            step = co_await register_device(context);
        }
        if (std::holds_alternative<std::monostate>(step)) step = co_await connect_and_serve(context);
        if (is_stop(step)) co_return;
        // Restart matches neither test and falls through to the next pass without a delay.
        if (const auto* refusal = std::get_if<BridgeRefusal>(&step)) {
            WaitEnd end = co_await after_refusal(*refusal);
            if (end == WaitEnd::Stop) co_return;
        }
    }
}

// Asks the service for a session and, on success, stores it, publishes it and reports it to the
// run loop. A failed call, a status other than 200 or an unusable body becomes a refusal, which
// sends the driver through the back-off.
asio::awaitable<Step> Driver::fetch_session(const BridgeContext& context) {
    Json body = {{"userid", context.user_id}};
    // The call's name is appended as it stands, so api_url has to end with its own slash.
    HttpRequest request{
        .url = context.api_url + "user_getsession",
        .headers = {{"Authorization", "Bearer " + context.api_key}},
        .body = to_wire_json(body),
        .timeout = runtime_.settings.timings.request_timeout,
    };
    if (context.device) {
        for (auto& header : sign_bridge_request(*context.device, context.user_id, unix_now_unsigned(runtime_.clock))) {
            request.headers.push_back(std::move(header));
        }
    }
    auto answer = co_await post_http(runtime_, view(), std::move(request));
    // The outer optional is empty when the run loop said stopping during the call; the Result
    // inside tells whether the call itself worked.
    if (!answer) co_return Stop{};
    if (!*answer) {
        log_warn("could not fetch a bridge session: {}", answer->error().message);
        co_return refusal_of_answer(*answer);
    }
    if ((*answer)->status != 200) {
        log_warn("user_getsession answered HTTP {}", (*answer)->status);
        co_return refusal_of_answer(*answer);
    }
    std::string sessionid;
    std::string sessionhash;
    // A body that is not a JSON object, or a member that is missing or not a string, leaves the
    // text empty. The check below then handles all these cases alike.
    if (auto parsed = parse_json((*answer)->body); parsed && parsed->is_object()) {
        auto text = [&](const char* key) {
            auto it = parsed->find(key);
            return it != parsed->end() && it->is_string() ? std::string(trim(it->get_ref<const std::string&>()))
                                                          : std::string();
        };
        sessionid = text("sessionid");
        sessionhash = text("sessionhash");
    }
    if (sessionid.empty() || sessionhash.empty()) {
        log_warn("user_getsession answered without a session");
        co_return transient(TransientCause::ServerError);
    }
    // The id comes from the service, so control characters are replaced before it reaches the log.
    log_info("bridge session obtained, sessionid {}", replace_control_chars(sessionid));
    // This copies the id and must come before the next statement, which moves it away.
    send_loop_message(in_.link, SessionChanged{sessionid});
    state_.session = BridgeSession{context.api_key, context.user_id, std::move(sessionid), std::move(sessionhash)};
    // From here on other users of the slot, such as the agent session notices, can read this
    // session.
    if (runtime_.settings.credentials) runtime_.settings.credentials->publish(*state_.session, context);
    // A registration made under an earlier session does not count for the new one.
    state_.registration_needed = true;
    co_return std::monostate{};
}

// Registers the device under the current session, which must be set, as run() ensures by fetching
// first. Success clears the flag, so later reconnects with the same session skip this step; a
// refusal leaves it set.
asio::awaitable<Step> Driver::register_device(const BridgeContext& context) {
    auto outcome = co_await register_wake_target(runtime_, view(), context, *state_.session);
    if (!outcome) co_return Stop{};
    if (std::holds_alternative<RegisteredActive>(*outcome)) {
        state_.registration_needed = false;
        co_return std::monostate{};
    }
    if (auto* refusal = std::get_if<BridgeRefusal>(&*outcome)) co_return std::move(*refusal);
    log_warn("this machine is registered in another account (its home account)");
    auto view = co_await publish_connection_event(runtime_, in_.link, ConnectionEvent::device_removed());
    if (!view) co_return Stop{};
    // The run loop's new state now holds the driver at its gate.
    co_return Restart{};
}

// Opens the control socket with the session's headers and stays in the session until it ends. The
// result is Stop, Restart or the refusal to wait after, so run() has nothing left to do in that
// pass but act on it.
asio::awaitable<Step> Driver::connect_and_serve(const BridgeContext& context) {
    std::string bridge(trim(context.bridge_url));
    while (bridge.ends_with('/')) bridge.pop_back();
    if (!is_v2_bridge_url(bridge)) co_return Restart{};
    const BridgeSession& session = *state_.session;
    UpgradeHeaders headers{
        {"X-Tel-Auth", session.auth},
        {"X-Tel-Userid", session.userid},
        {"X-Tel-Sessionid", session.sessionid},
        {"X-Tel-Sessionhash", session.sessionhash},
        {"X-Tel-Deviceid", context.device_id},
    };
    auto connected = co_await open_control_socket(runtime_, view(), control_socket_url(bridge), std::move(headers));
    if (std::holds_alternative<ConnectStopped>(connected)) co_return Stop{};
    if (auto* refusal = std::get_if<BridgeRefusal>(&connected)) co_return std::move(*refusal);

    auto socket = std::get<std::shared_ptr<ControlSocket>>(std::move(connected));
    const BridgeSession held = session;  // the session may be dropped while this one runs
    SessionInputs inputs{runtime_, in_.link, context, held, in_.handler};  // named: see run_blocking
    SessionEnd end = co_await run_control_session(inputs, std::move(socket));
    switch (end.kind) {
        case SessionEnd::Kind::Stopped: co_return Stop{};
        case SessionEnd::Kind::StateLeft: co_return Restart{};
        case SessionEnd::Kind::Normal: break;
    }
    // This comes before the next delay is drawn. With the default of 60 s, a session that held for
    // 2 minutes makes the next wait start at the schedule's first step, while one lost after 10 s
    // goes on climbing.
    if (end.length >= runtime_.settings.timings.backoff_reset_after) state_.backoff.reset();
    co_return std::move(end.refusal);
}

// Forgets the session everywhere it is held: here, in the published slot and in the run loop's
// view of it. The next pass that gets beyond the gate and the reload fetches a new one and
// registers again.
void Driver::drop_session() {
    state_.session.reset();
    if (runtime_.settings.credentials) runtime_.settings.credentials->clear();
    state_.registration_needed = true;
    send_loop_message(in_.link, SessionChanged{std::nullopt});
}

// Drops the session where the refusal calls for it, reports the failure and then waits as the run
// loop's new state demands. For other refusals, Replaced among them, the session is kept for the
// next attempt.
asio::awaitable<WaitEnd> Driver::after_refusal(const BridgeRefusal& refusal) {
    if (const auto* reauth = std::get_if<BridgeRefusal::Reauth>(&refusal.value)) {
        if (reauth->kind == ReauthKind::KeyRetired) {
            log_warn("the bridge says the public key is retired: re-reading the config");
        }
        drop_session();
    } else if (std::holds_alternative<BridgeRefusal::NewSession>(refusal.value)) {
        drop_session();
    } else if (std::holds_alternative<BridgeRefusal::Replaced>(refusal.value)) {
        log_warn("another process or machine holds this device's control socket (4409): not reconnecting until "
                 "the slow retry (30 min)");
    }
    // The run loop has the last word: the wait depends on the state it answers with, not on the
    // refusal itself.
    auto view = co_await publish_connection_event(runtime_, in_.link, ConnectionEvent::failed(refusal));
    if (!view) co_return WaitEnd::Stop;
    switch (view->kind) {
        case ConnectionStateKind::Registering:
        case ConnectionStateKind::Active:
            // These states pass no hint, so the delay is the schedule's step with jitter.
            co_return co_await wait_before_reconnect(runtime_, in_.link,
                                                     backoff_after_refusal(state_.backoff, std::nullopt));
        case ConnectionStateKind::Offline:
            // The hint is taken from the run loop's view. When the wait runs out with the state
            // unchanged, a retry-due event is published before the driver tries again.
            co_return co_await wait_then_retry_due(runtime_, in_.link,
                                                   backoff_after_refusal(state_.backoff, view->retry_after));
        case ConnectionStateKind::Unpaired:
        case ConnectionStateKind::Refused: break;  // the gate holds the driver
    }
    co_return WaitEnd::Done;
}

}  // namespace

asio::awaitable<void> run_bridge_driver(BridgeRuntime& runtime, DriverInputs inputs) {
    // The driver lives in this coroutine's frame because run() works on it across its suspensions.
    Driver driver(runtime, std::move(inputs));
    co_await driver.run();
}

}  // namespace telvoro
