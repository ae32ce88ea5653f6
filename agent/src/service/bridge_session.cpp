/*
 * Runs one control session on an open socket: it sends hello, serves what arrives and reports how
 * the session ended. Socket reads, view changes, the outgoing queue and two periodic timers only
 * push events into a shared core, and a single coroutine takes them one at a time. The queue's and
 * the view's callbacks reach the bridge thread through the runtime gate and hold the core weakly,
 * so a late one finds it gone or ended. An event's handler returns an end to finish the session or
 * nothing to carry on, and blocking calls go to the pool.
 */
#include "service/bridge_session.h"

#include <deque>
#include <variant>

#include "base/json.h"
#include "base/text.h"
#include "core/log.h"
#include "service/pushes.h"
#include "service/refusal.h"

namespace telvoro {

namespace {

namespace asio = boost::asio;
using boost::system::error_code;

struct FrameEvent {
    SocketRead read;
};
struct OutgoingEvent {};
struct PingEvent {};
struct CheckEvent {};
struct ViewEvent {};
using SessionEvent = std::variant<FrameEvent, OutgoingEvent, PingEvent, CheckEvent, ViewEvent>;

// What the session's sources deliver to it, one event per turn in arrival order
// (so no source starves another), and the session's timers.
class SessionCore {
public:
    SessionCore(const asio::any_io_executor& executor, const Clock& clock)
        : ping_timer(executor, clock), check_timer(executor, clock),
          signal_(std::make_shared<AsyncSignal>(executor, clock)) {}

    // Events that come after end(), such as a read completed by closing the socket, are dropped.
    void push(SessionEvent event) {
        if (ended_) return;
        events_.push_back(std::move(event));
        signal_->notify();
    }

    // The deque, not the signal, says whether there is work: two pushes before a wait leave one
    // notification but two events, and a notification left over from an event already taken just
    // makes the loop wait again.
    asio::awaitable<SessionEvent> next() {
        while (events_.empty()) co_await signal_->wait();
        SessionEvent event = std::move(events_.front());
        events_.pop_front();
        co_return event;
    }

    // The flag makes push() ignore later events and keeps a tick that is already due from
    // re-arming its timer, which cancelling alone would not prevent.
    void end() {
        ended_ = true;
        events_.clear();
        ping_timer.cancel();
        check_timer.cancel();
    }
    [[nodiscard]] bool ended() const { return ended_; }

    MonoTime last_received{};

    ClockTimer ping_timer;
    ClockTimer check_timer;

private:
    std::shared_ptr<AsyncSignal> signal_;
    std::deque<SessionEvent> events_;
    bool ended_ = false;
};

// Re-arms after every tick until the session ends.
void arm_periodic(std::weak_ptr<SessionCore> weak, ClockTimer& timer, std::chrono::milliseconds period,
                  SessionEvent event) {
    timer.async_wait([weak, &timer, period, event](error_code ec) {
        auto core = weak.lock();
        // The core owns the timer, so it has to be locked before `timer` is used; without it the
        // reference would dangle. An error means the wait was cancelled.
        if (ec || !core || core->ended()) return;
        core->push(event);
        // Counted from the previous expiry, not from now, so late handling does not add up: with a
        // 5 s period, a tick due at 100 s but handled at 102 s is followed by one at 105 s.
        timer.expires_at(timer.expiry() + period);
        arm_periodic(weak, timer, period, event);
    });
}

BridgeRefusal connection_lost() {
    return {BridgeRefusal::Transient{TransientCause::ConnectionLost, std::nullopt}};
}

// For received text that goes into the log, where a control character could break up the line.
std::string clean(std::string_view text) {
    return replace_control_chars(text);
}

// The close frame's reason: a JSON object with "reason" and "retry_after", or plain text.
std::pair<std::optional<std::string>, std::optional<std::uint32_t>> read_close_reason(const std::string& text) {
    // `{"reason":"busy","retry_after":30}` gives busy and 30. Text that is not JSON becomes the
    // reason as it stands, while valid JSON that is no object, such as `42`, gives neither.
    auto parsed = parse_json(text);
    if (!parsed) {
        if (text.empty()) return {};
        return {text, std::nullopt};
    }
    std::pair<std::optional<std::string>, std::optional<std::uint32_t>> out;
    if (!parsed->is_object()) return out;
    if (auto reason = parsed->find("reason"); reason != parsed->end() && reason->is_string()) {
        out.first = reason->get<std::string>();
    }
    // The hint must be an unsigned integer that fits 32 bits: 4294967295 is taken, while
    // 4294967296, -1 and 1.5 are ignored rather than altered by the cast.
    if (auto hint = parsed->find("retry_after");
        hint != parsed->end() && hint->is_number_unsigned() && hint->get<std::uint64_t>() < (1ULL << 32)) {
        out.second = static_cast<std::uint32_t>(hint->get<std::uint64_t>());
    }
    return out;
}

class Session {
public:
    // `inputs` carries references, so the runtime, link, context and session it names must outlive
    // this object.
    Session(SessionInputs inputs, std::shared_ptr<ControlSocket> socket)
        : in_(inputs), runtime_(inputs.runtime), socket_(std::move(socket)),
          core_(std::make_shared<SessionCore>(runtime_.io.get_executor(), runtime_.clock)) {}

    asio::awaitable<SessionEnd> run();

private:
    using MaybeEnd = std::optional<SessionEnd>;

    void start_sources();
    void start_read();
    // Used only after run() has created outgoing_; before that, tasks would get a null queue.
    TaskContext task_context() const {
        return TaskContext{in_.link, in_.context, in_.session, in_.handler, outgoing_};
    }
    SessionEnd normal_end(BridgeRefusal refusal) const {
        return SessionEnd{SessionEnd::Kind::Normal, {}, std::move(refusal), welcomed_};
    }
    SessionEnd special_end(SessionEnd::Kind kind) const { return SessionEnd{kind, {}, connection_lost(), welcomed_}; }

    asio::awaitable<MaybeEnd> on_frame(SocketRead read);
    asio::awaitable<MaybeEnd> dispatch(IncomingMessage message);
    asio::awaitable<MaybeEnd> on_outgoing();
    asio::awaitable<MaybeEnd> on_ping();
    asio::awaitable<MaybeEnd> on_check();
    MaybeEnd on_view() const;
    asio::awaitable<MaybeEnd> send(std::string text);
    asio::awaitable<SessionEnd> finish(SessionEnd end);

    SessionInputs in_;
    BridgeRuntime& runtime_;
    std::shared_ptr<ControlSocket> socket_;
    std::shared_ptr<SessionCore> core_;
    std::shared_ptr<OutgoingQueue> outgoing_;
    WatchSubscription view_subscription_;
    MonoTime started_{};
    // When a snapshot was last taken, which paces the polling; last_capability_sent_ paces the
    // resend.
    MonoTime last_capability_check_{};
    MonoTime last_capability_sent_{};
    std::optional<MonoTime> pong_deadline_;
    bool welcomed_ = false;
    CapabilitySnapshot sent_capability_;
};

// The order before the loop matters: the queue and the control-frame callback are set up first,
// then hello is written, and only then do timers, view events and reads start, so no message is
// dispatched before hello is out.
asio::awaitable<SessionEnd> Session::run() {
    const auto& timings = runtime_.settings.timings;
    const auto opened = runtime_.clock.now();
    started_ = opened;
    core_->last_received = opened;
    last_capability_check_ = opened;
    last_capability_sent_ = opened;
    std::weak_ptr<SessionCore> weak = core_;
    // Whichever thread fills the queue, the callback only posts through the gate, so the core is
    // touched on the bridge thread.
    outgoing_ = std::make_shared<OutgoingQueue>([gate = runtime_.gate, weak] {
        gate->post([weak] {
            if (auto core = weak.lock()) core->push(OutgoingEvent{});
        });
    });
    // WebSocket pings and pongs count for the idle limit too, although they never reach
    // on_frame().
    socket_->on_control_frame([weak, &clock = runtime_.clock] {
        if (auto core = weak.lock()) core->last_received = clock.now();
    });

    sent_capability_ = co_await take_capability_snapshot(runtime_, in_.handler);
    last_capability_check_ = runtime_.clock.now();
    log_agent_cli_fields(CliLogKind::Hello, sent_capability_);
    MaybeEnd failed = co_await send(hello_text(sent_capability_));
    if (failed) co_return co_await finish(std::move(*failed));
    last_capability_sent_ = runtime_.clock.now();

    core_->ping_timer.expires_at(last_capability_sent_ + timings.ping_interval);
    arm_periodic(weak, core_->ping_timer, timings.ping_interval, PingEvent{});
    // Already due, so the first check follows hello at once, while pings start a full interval
    // later. After that the shorter period rules: with a pong_timeout of 10 s and a liveness_tick
    // of 4 s, a check comes every 4 s.
    core_->check_timer.expires_at(last_capability_sent_);
    arm_periodic(weak, core_->check_timer, std::min(timings.pong_timeout, timings.liveness_tick), CheckEvent{});
    start_sources();

    for (;;) {
        SessionEvent event = co_await core_->next();
        MaybeEnd end;
        if (auto* frame = std::get_if<FrameEvent>(&event)) end = co_await on_frame(std::move(frame->read));
        else if (std::holds_alternative<OutgoingEvent>(event)) end = co_await on_outgoing();
        else if (std::holds_alternative<PingEvent>(event)) end = co_await on_ping();
        else if (std::holds_alternative<CheckEvent>(event)) end = co_await on_check();
        else end = on_view();
        if (end) co_return co_await finish(std::move(*end));
    }
}

void Session::start_sources() {
    std::weak_ptr<SessionCore> weak = core_;
    view_subscription_ = in_.link.view.on_change([gate = runtime_.gate, weak] {
        gate->post([weak] {
            if (auto core = weak.lock()) core->push(ViewEvent{});
        });
    });
    // A stop that came while hello was prepared is seen at once.
    core_->push(ViewEvent{});
    start_read();
}

void Session::start_read() {
    socket_->read([weak = std::weak_ptr<SessionCore>(core_)](SocketRead read) {
        if (auto core = weak.lock()) core->push(FrameEvent{std::move(read)});
    });
}

asio::awaitable<Session::MaybeEnd> Session::send(std::string text) {
    // All text writes go through here and are awaited by the session's one coroutine, which keeps
    // to Beast's rule of a single outstanding write per stream.
    error_code failed = co_await socket_->write_text(std::move(text));
    if (failed) co_return normal_end(connection_lost());
    co_return std::nullopt;
}

asio::awaitable<Session::MaybeEnd> Session::on_frame(SocketRead read) {
    if (read.kind == SocketRead::Kind::Error) {
        log_warn("deviceControl socket lost: {}", describe_ws_error(read.error));
        co_return normal_end(connection_lost());
    }
    core_->last_received = runtime_.clock.now();
    if (read.kind == SocketRead::Kind::Close) {
        const std::uint16_t code = read.close_code.value_or(1006);
        auto [reason, hint] = read_close_reason(read.close_reason);
        log_info("deviceControl closed by the bridge: {} {}", code, clean(read.close_reason));
        co_return normal_end(classify_close_code(code, reason, hint));
    }
    MaybeEnd end;
    if (read.kind == SocketRead::Kind::Text) end = co_await dispatch(decode_control_frame(read.text));
    // The next read starts only once this frame is handled, so frames are served in order and at
    // most one read is pending; after an end none is started.
    if (!end) start_read();
    co_return end;
}

asio::awaitable<Session::MaybeEnd> Session::dispatch(IncomingMessage message) {
    auto handler = in_.handler;
    if (std::holds_alternative<WelcomeMessage>(message)) {
        welcomed_ = true;
        log_info("deviceControl: welcome - the device is present");
        send_loop_message(in_.link, PresenceNote{kPresenceWelcomed});
        // The captures copy the context and the session data, since the pool may run the job after
        // this session is over.
        spawn_blocking(runtime_, [handler, context = in_.context, session = in_.session] {
            handler->lumolink_changed(LumoLinkCause::Welcomed, context, session);
        });
        spawn_blocking(runtime_, [handler] { handler->control_automation(AutomationSync{}); });
        // Nothing else is served until the run loop has taken the device as present.
        auto view = co_await publish_connection_event(runtime_, in_.link, ConnectionEvent::registered());
        if (!view) co_return special_end(SessionEnd::Kind::Stopped);
    } else if (auto* wake = std::get_if<Wake>(&message)) {
        log_info("wake {} ({}) pushed by the bridge", clean(wake->request_id),
                 clean(wake_target_kind_name(wake->target)));
        start_wake_task(runtime_, task_context(), std::move(*wake));
    } else if (auto* lumo = std::get_if<LumoOutRequest>(&message)) {
        log_info("lumo out {} pushed by the bridge (MCP connect)", clean(lumo->request_id()));
        start_lumoout_task(runtime_, task_context(), std::move(*lumo));
    } else if (std::holds_alternative<LumoLinkChangedMessage>(message)) {
        log_info("lumoLinkChanged pushed by the bridge");
        spawn_blocking(runtime_, [handler, context = in_.context, session = in_.session] {
            handler->lumolink_changed(LumoLinkCause::Pushed, context, session);
        });
    } else if (auto* cancel = std::get_if<WakeCancelMessage>(&message)) {
        log_info("wake {} withdrawn by the requester (wakeCancel)", clean(cancel->request_id));
        start_wake_cancel_task(runtime_, task_context(), std::move(cancel->request_id));
    } else if (auto* ack = std::get_if<WakeResultAckMessage>(&message)) {
        if (ack->ok) {
            log_info("wakeResult {} recorded ({})", clean(ack->request_id), clean(ack->state.value_or("-")));
        } else {
            log_warn("wakeResult {} not recorded: {}", clean(ack->request_id), clean(ack->error.value_or("-")));
        }
    } else if (auto* probe = std::get_if<HelloProbeMessage>(&message)) {
        start_probe_task(runtime_, task_context(), std::move(probe->probe_id), probe->port, sent_capability_);
    } else if (auto* control = std::get_if<AutomationControl>(&message)) {
        spawn_blocking(runtime_, [handler, control = std::move(*control)] { handler->control_automation(control); });
    } else if (std::holds_alternative<PongMessage>(message)) {
        // Only this decoded message answers a ping; a WebSocket pong frame refreshes just
        // last_received.
        pong_deadline_.reset();
    }
    co_return std::nullopt;
}

asio::awaitable<Session::MaybeEnd> Session::on_outgoing() {
    // One item per event lets a long queue take turns with the other sources. Finding it empty is
    // no error.
    auto item = outgoing_->take();
    if (!item) co_return std::nullopt;
    if (auto* refusal = std::get_if<BridgeRefusal>(&*item)) co_return normal_end(std::move(*refusal));
    co_return co_await send(std::move(std::get<std::string>(*item)));
}

asio::awaitable<Session::MaybeEnd> Session::on_ping() {
    MaybeEnd failed = co_await send("ping");
    if (failed) co_return failed;
    // An unanswered ping keeps its first deadline: with pings at 0 s and 30 s and a pong_timeout
    // of 45 s, it stays at 45 s instead of moving to 75 s.
    if (!pong_deadline_) pong_deadline_ = runtime_.clock.now() + runtime_.settings.timings.pong_timeout;
    co_return std::nullopt;
}

asio::awaitable<Session::MaybeEnd> Session::on_check() {
    const auto& timings = runtime_.settings.timings;
    send_loop_message(in_.link, BridgeTick{});
    const auto now = runtime_.clock.now();
    if (pong_deadline_ && now >= *pong_deadline_) {
        log_warn("deviceControl: no pong in time - the socket is dead, reconnecting");
        co_return normal_end(connection_lost());
    }
    if (now - core_->last_received >= timings.receive_idle) {
        log_warn("deviceControl: nothing received for too long - reconnecting");
        co_return normal_end(connection_lost());
    }
    if (!welcomed_ && now - started_ >= timings.welcome_timeout) {
        log_warn("deviceControl: no welcome after hello - reconnecting");
        co_return normal_end(connection_lost());
    }
    spawn_blocking(runtime_, [handler = in_.handler, context = in_.context, session = in_.session] {
        handler->lumolink_changed(LumoLinkCause::Periodic, context, session);
    });
    if (now - last_capability_check_ < timings.capability_poll) co_return std::nullopt;

    auto snapshot = co_await take_capability_snapshot(runtime_, in_.handler);
    // Taken after the await, so a slow snapshot does not shorten the pause before the next one.
    last_capability_check_ = runtime_.clock.now();
    // An unchanged snapshot is sent again only when the resend is due: with a capability_resend of
    // 600 s, it is skipped at 599 s and sent at 600 s. A changed one goes out at once.
    if (snapshot == sent_capability_ && runtime_.clock.now() - last_capability_sent_ < timings.capability_resend) {
        co_return std::nullopt;
    }
    log_agent_cli_fields(CliLogKind::Status, snapshot);
    MaybeEnd failed = co_await send(status_text(snapshot));
    if (failed) co_return failed;
    sent_capability_ = snapshot;
    last_capability_sent_ = runtime_.clock.now();
    co_return std::nullopt;
}

Session::MaybeEnd Session::on_view() const {
    // The event carries no view; the current one is read here, so several queued events all judge
    // the latest state.
    auto view = in_.link.view.get();
    if (view.stopping || in_.link.view.closed()) return special_end(SessionEnd::Kind::Stopped);
    // Any state but these three ends the session, with a closing handshake in finish().
    if (view.kind != ConnectionStateKind::Registering && view.kind != ConnectionStateKind::Active &&
        view.kind != ConnectionStateKind::Offline) {
        return special_end(SessionEnd::Kind::StateLeft);
    }
    return std::nullopt;
}

asio::awaitable<SessionEnd> Session::finish(SessionEnd end) {
    // The core, the queue and the view subscription are cut off before the socket closes, so
    // nothing that the close sets off is served as a new event.
    core_->end();
    outgoing_->close();
    view_subscription_.reset();
    // The two special ends say goodbye first; the others just drop the connection.
    if (end.kind != SessionEnd::Kind::Normal) {
        co_await socket_->close_normally();
    } else {
        socket_->shut_down();
    }
    // Measured after the close, so the length of a special end includes its closing handshake.
    end.length = std::chrono::duration_cast<std::chrono::milliseconds>(runtime_.clock.now() - started_);
    end.welcomed = welcomed_;
    co_return end;
}

}  // namespace

asio::awaitable<CapabilitySnapshot> take_capability_snapshot(BridgeRuntime& runtime,
                                                             const std::shared_ptr<BridgeEventHandler>& handler) {
    auto job = [handler] { return handler->capability_snapshot(); };  // named: see run_blocking
    // No deadline is passed, so the caller waits as long as the handler takes.
    auto snapshot = co_await run_blocking(runtime, std::move(job));
    co_return snapshot.value_or(CapabilitySnapshot{});
}

asio::awaitable<SessionEnd> run_control_session(SessionInputs inputs, std::shared_ptr<ControlSocket> socket) {
    Session session(inputs, std::move(socket));
    // Awaited here because `session` lives in this coroutine's frame and run() uses it until it
    // ends.
    co_return co_await session.run();
}

}  // namespace telvoro
