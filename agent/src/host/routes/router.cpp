/*
 * Takes a connection of the main port from its first bytes to its answer. With compat on, the
 * request line is peeked at first and the connection may go to the compat server; otherwise the
 * head is read and put in a RouteExchange that the later steps share. A request with a body still
 * due goes through judge_head_first, a whole one through route_request; callers let in by either
 * meet in route_admitted, unless the head alone settles the answer or an upload is streamed.
 * Subsystem calls run on the blocking pool, and their callbacks write the answer.
 */
#include "host/routes/router.h"

#include <array>
#include <optional>
#include <utility>
#include <variant>

#include "base/clock_timer.h"
#include "base/text.h"
#include "core/log.h"
#include "host/routes/router_checks.h"
#include "host/routes/router_exchange.h"
#include "host/wire/answer_stream.h"
#include "host/wire/answers.h"
#include "host/wire/connection_socket.h"

namespace telvoro {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// A request line that does not fit in this many bytes is not classified by the peek and goes to
// the ordinary reader.
constexpr std::size_t kPeekBytes = 16384;

// ------------------------------------------------------------------ peek

struct PeekTask {
    // Members are initialised in the order of their declaration: `timer` reads `connection`, and
    // `started` reads the clock of `timer`. Moving a field below would make these read something
    // not yet built.
    PeekTask(std::shared_ptr<HostConnection> conn, std::shared_ptr<const RouterSetup> setup,
             std::function<void(std::optional<std::string>)> callback)
        : connection(std::move(conn)),
          router(std::move(setup)),
          timer(connection->socket.get_executor(), connection->context->clock),
          started(timer.clock().now()),
          done(std::move(callback)) {}

    std::shared_ptr<HostConnection> connection;
    std::shared_ptr<const RouterSetup> router;
    ClockTimer timer;
    MonoTime started;
    std::array<char, kPeekBytes> buffer{};
    // Called once, with the path or with none. None is no failure of the connection: it sends it
    // on to the ordinary reader, which then meets the closed or slow peer itself.
    std::function<void(std::optional<std::string>)> done;
};

// Looks at the first request line without taking it off the connection.
void peek_once(const std::shared_ptr<PeekTask>& task) {
    auto& socket = task->connection->socket;
    error_code ec;
    // The receive must return at once even when nothing has arrived, or one idle peer would hold
    // up the thread. The mode is set back afterwards with its own error variable, so the result of
    // the receive in `ec` survives.
    socket.non_blocking(true, ec);
    // message_peek leaves the bytes in the socket, so whoever gets the connection next reads the
    // request from its first byte.
    const std::size_t count = ec ? 0 : socket.receive(asio::buffer(task->buffer), asio::socket_base::message_peek, ec);
    error_code ignored;
    socket.non_blocking(false, ignored);
    const bool waiting = ec == asio::error::would_block || ec == asio::error::try_again;
    if (!ec) {
        if (count == 0) return task->done(std::nullopt);  // the peer closed
        const std::string_view seen(task->buffer.data(), count);
        if (auto path = request_line_path(seen)) return task->done(std::move(path));
        // A full buffer without a path can show nothing new on another look, since each peek
        // starts at the same first byte. A shorter one may still grow, so it falls through to the
        // wait.
        if (count == kPeekBytes) return task->done(std::nullopt);
    } else if (!waiting) {
        return task->done(std::nullopt);
    }
    // The limit is tested after the look, so even a limit of zero gives one look. With a limit of
    // 100 ms and a look every 30 ms, the looks come at about 0, 30, 60, 90 and 120 ms, and the
    // last one gives up.
    if (task->timer.clock().now() - task->started >= task->router->peek_limit) {
        return task->done(std::nullopt);
    }
    task->timer.expires_after(task->router->peek_every);
    // The waiting handler holds the task, and through it the connection and the buffer, until the
    // next look.
    task->timer.async_wait([task](const error_code& wait_error) {
        if (wait_error) return task->done(std::nullopt);
        peek_once(task);
    });
}

// ------------------------------------------------------------- answers

void answer_error(const std::shared_ptr<HostConnection>& connection, int status, std::string_view code,
                  std::string_view message) {
    write_json_response(connection, status, agent_error_json(code, message));
}

// A body that gives no value becomes {}, so a route behind this cannot tell a missing body from an
// unreadable one.
Json body_or_empty_object(std::string_view body) {
    auto parsed = parse_body(body);
    return parsed ? std::move(*parsed) : Json::object();
}

// Sends the status and `body` alone. answer_in_turn passes an answer on to here only when it has
// neither `more` nor `pieces`.
void write_json_answer(const std::shared_ptr<HostConnection>& connection, Result<JsonAnswer> answer) {
    if (!answer) return answer_failed_task(connection);
    write_json_response(connection, answer->status, answer->body);
}

// A route's answer: its steps still to come first (a listing over thousands
// of files, in its caller's turn), then a body made in pieces a window at a
// time, or the body it holds. `hold` goes with the answer's last bytes.
void write_route_answer(const std::shared_ptr<HostConnection>& connection, Result<JsonAnswer> answer,
                        std::shared_ptr<MemoryHold> hold) {
    if (!answer) return answer_failed_task(connection);
    // The answer that the steps end with comes back through this function, so it may in turn carry
    // pieces. The callback keeps its own copy of `hold`, which keeps the memory counted while the
    // steps run.
    if (answer->more) {
        auto more = std::move(answer->more);
        return run_blocking_steps<JsonAnswer>(*connection, std::move(more),
                                              [connection, hold](Result<JsonAnswer> last) {
                                                  write_route_answer(connection, std::move(last), hold);
                                              });
    }
    if (answer->pieces) {
        return write_json_pieces(connection, answer->status, std::move(answer->pieces), std::move(hold));
    }
    // The callback does nothing when called; it is there to keep `hold` alive until the write is
    // done with it.
    write_json_response(connection, answer->status, answer->body, [hold] {});
}

// A long or large answer of a caller without Owner access first waits its
// turn for the memory it holds (see MemoryTurns).
void answer_in_turn(const std::shared_ptr<HostConnection>& connection, Result<JsonAnswer> answer) {
    // A failed task or a ready small body waits for no turn and is written at once.
    if (!answer || (!answer->more && !answer->pieces)) return write_json_answer(connection, std::move(answer));
    // A route that left `memory` at zero is counted with the default, not as free.
    const std::size_t bytes = answer->memory != 0 ? answer->memory : kDefaultAnswerMemory;
    // The shared pointer lets both callbacks pass the answer along without copying its body.
    auto waiting = std::make_shared<JsonAnswer>(std::move(*answer));
    auto home = connection->socket.get_executor();
    connection->context->memory_turns->take(
        connection->work_lane(), bytes, [connection, waiting, home](std::shared_ptr<MemoryHold> hold) {
            // Wherever the turn is granted, the write is posted back to the connection's own
            // executor, which is where its socket is used.
            asio::post(home, [connection, waiting, hold = std::move(hold)]() mutable {
                write_route_answer(connection, std::move(*waiting), std::move(hold));
            });
        });
}

// ------------------------------------------------------- admitted routes

void unattended_identity(const std::shared_ptr<RouteExchange>& exchange, const AdmittedCaller& caller) {
    const auto& connection = exchange->connection;
    // The order of the checks decides the answer: a remote caller gets 403 for any method, a local
    // GET gets 405, and only a local POST or DELETE comes as far as the owner check.
    if (!exchange->loopback) return answer_error(connection, 403, "AGENT-UNAUTHORISED", "loopback only");
    const std::string method = method_upper_case(exchange->request.method);
    if (method != "POST" && method != "DELETE") {
        return answer_error(connection, 405, "AGENT-BAD-REQUEST", "POST or DELETE");
    }
    if (caller.access != CallerAccess::Owner) {
        return answer_error(connection, 403, "AGENT-READ-ONLY",
                            "the unattended Telvoro agent serves this Mac for its own account");
    }
    write_json_response(connection, 200, Json{{"host", "unattended"}, {"ok", true}});
}

// The route's call is made with its body's tree on the pool, in the caller's
// turn; the tree goes there too.
void desktop_route(const std::shared_ptr<RouteExchange>& exchange, const AdmittedCaller& caller) {
    const HostRequest& request = exchange->request;
    // The file host is dereferenced untested: route_with_body comes here only when there is one.
    // Both permissions start as false and are set just below.
    DesktopRouteCall call{request.method, request.path, Json::object(), *router_file_host(*exchange->router),
                          exchange->loopback, false, false, nullptr};
    // Device rights are there only when the caller came through device admission, and then the two
    // permissions can differ. For other callers Owner access grants both and anything less grants
    // neither.
    if (caller.device) {
        call.may_change_cli_setup = caller.device->may_act;
        call.may_call_ai_tool = caller.device->agentic_scope;
    } else {
        call.may_change_cli_setup = call.may_call_ai_tool = caller.access == CallerAccess::Owner;
    }
    // Only a headless tool call, which may run for minutes, ends when its
    // caller leaves. Every other route answers a caller that has only shut
    // its sending side, as HTTP lets it.
    std::optional<DepartureWatch> watch;
    if (request.path == "/agent/cli/run" && equal_ignoring_ascii_case(request.method, "POST")) {
        watch.emplace(exchange->connection);
        // The flag is shared with the watch, so the route can see on the pool that its caller has
        // left.
        call.caller_gone = watch->flag();
    }
    auto router = exchange->router;
    auto context = exchange->connection->context;
    run_blocking<JsonAnswer>(
        *exchange->connection,
        [router, context, call = std::move(call), text = take_body_text(*exchange)]() mutable {
            call.body = body_or_empty_object(*text);
            JsonAnswer answer = router->neighbours.handle_desktop_route(call, *context);
            // The tree is dropped here, on the pool, before the callback gives back the memory
            // counted for it. Left in `call`, it could outlive its count.
            call.body = Json();
            return answer;
        },
        [connection = exchange->connection, watch = std::move(watch),
         memory = std::move(exchange->body_memory)](Result<JsonAnswer> answer) mutable {
            memory.clear();
            // The watch is stopped before anything is written, and its result tells whether the
            // caller left while the call ran.
            if (watch && watch->stop()) return;  // nobody is left to answer
            write_json_answer(connection, std::move(answer));
        });
}

void session_route(const std::shared_ptr<RouteExchange>& exchange, const AdmittedCaller& caller) {
    const HostRequest& request = exchange->request;
    // The call gets copies of the path, query and caller, because it runs on the pool after this
    // function has returned. The body starts as {} and is filled in there.
    SessionRouteCall call{request.method, request.path, request.query, Json::object(), caller.account_id, caller.access};
    auto router = exchange->router;
    auto context = exchange->connection->context;
    run_blocking<JsonAnswer>(
        *exchange->connection,
        [router, context, call = std::move(call), text = take_body_text(*exchange)]() mutable {
            call.body = body_or_empty_object(*text);
            JsonAnswer answer = router->neighbours.route_session_request(call, *context);
            call.body = Json();
            return answer;
        },
        [connection = exchange->connection, memory = std::move(exchange->body_memory)](Result<JsonAnswer> answer) mutable {
            // The body's memory is given back before the answer asks for its own turn, so a caller
            // does not hold one share while it waits for another.
            memory.clear();
            answer_in_turn(connection, std::move(answer));
        });
}

// The route that takes the body, once the tree it becomes is counted.
void route_with_body(const std::shared_ptr<RouteExchange>& exchange, const AdmittedCaller& caller) {
    const RouterSetup& router = *exchange->router;
    const HostRequest& request = exchange->request;
    if (is_automation_path(request.path)) {
        // The body is moved out unparsed, since the automation API reads it itself.
        // dropped_body_length tells the API of a body that was not handed over, which an empty
        // text alone would not show.
        AutomationCall call{request.method, request.path, request.query, std::move(exchange->request.body),
                            caller.account_id, caller.access, exchange->dropped_body_length};
        return dispatch_automation_request(exchange->connection, std::move(call), router.neighbours,
                                           std::move(exchange->body_memory));
    }
    // Without a file host the desktop paths are not special and go to the session routes like any
    // remaining path.
    if (router_file_host(router) && is_desktop_route(request.path)) return desktop_route(exchange, caller);
    session_route(exchange, caller);
}

// Steps after a caller is admitted, in their order.
void route_admitted(const std::shared_ptr<RouteExchange>& exchange, const AdmittedCaller& caller) {
    const RouterSetup& router = *exchange->router;
    const HostRequest& request = exchange->request;
    const bool file_host = router_file_host(router).has_value();
    // This route applies only to a router with the unattended slot alone. It comes ahead of the
    // body count because its answer needs no body.
    if (!router.desktop && router.unattended && request.path == "/agent/host/identity") {
        return unattended_identity(exchange, caller);
    }
    // File requests leave before count_body_tree, so that count covers only the routes of
    // route_with_body.
    if (file_host && is_files_path(request.path)) return serve_router_file_route(exchange, caller);
    // The caller is captured by value, as the count may call back after the reference passed in
    // here has gone. A failed count is answered as a failed task, and no route is run.
    count_body_tree(exchange, [exchange, caller](bool failed) {
        if (failed) return answer_failed_task(exchange->connection);
        route_with_body(exchange, caller);
    });
}

// A role carries no device rights, so desktop_route judges such a caller by its access level
// alone.
AdmittedCaller caller_of(const CallerRole& role) {
    return {role.account_id, role.access, std::nullopt};
}

// The access level is derived from the rights, and the rights are kept as well because the CLI
// routes need the finer distinction.
AdmittedCaller caller_of(const DeviceCaller& device) {
    return {device.account_id, access_of(device.rights), device.rights};
}

// The admitted caller, once its connection holds a place for it; otherwise
// the refusal, or the caller's share being full, is answered (and a
// connection that gave its place away meanwhile is let go) and none is given.
template <class Admitted>
std::optional<AdmittedCaller> enter_admitted(const std::shared_ptr<HostConnection>& connection,
                                             const AdmissionOutcome<Admitted>& outcome) {
    // A refusal is settled first, and one marked `counted` also blocks the caller before its
    // answer is written. Past this point the outcome is taken to hold the admitted value, which
    // std::get relies on.
    if (auto refusal = admission_refusal(*connection, outcome)) {
        const auto* refused = std::get_if<AdmissionRefused>(&outcome);
        if (refused && refused->counted) block_refused_caller(*connection);
        turn_away(connection, refusal->code, refusal->body);
        return std::nullopt;
    }
    AdmittedCaller caller = caller_of(std::get<Admitted>(outcome));
    // Near the memory ceiling others' new work is turned away (see MemoryBackstop).
    if (caller.access != CallerAccess::Owner && memory_near_ceiling(*connection->context)) {
        answer_port_busy(connection);
        return std::nullopt;
    }
    // Only Admitted returns the caller. The other cases fall to the empty return below, and Gone
    // gets no answer written here.
    switch (connection->show_caller(caller.account_id, caller.access == CallerAccess::Owner)) {
        case CallerPlace::Admitted: return caller;
        case CallerPlace::OverShare: answer_share_full(connection); break;
        case CallerPlace::PortBusy: answer_port_busy(connection); break;
        case CallerPlace::Gone: break;
    }
    return std::nullopt;
}

template <class Admitted>
void after_admission(const std::shared_ptr<RouteExchange>& exchange, const AdmissionOutcome<Admitted>& outcome) {
    if (auto caller = enter_admitted(exchange->connection, outcome)) route_admitted(exchange, *caller);
}

// With a desktop slot set, the answer is no for all paths, even if the unattended slot is set too.
// On an unattended router file paths match with any method but the CLI paths only with POST, so
// GET /agent/cli/run gets the agentic admission.
bool wants_device_admission(const RouterSetup& router, const HostRequest& request) {
    if (router.desktop || !router.unattended) return false;
    if (is_files_path(request.path)) return true;
    return equal_ignoring_ascii_case(request.method, "POST") &&
           (request.path == "/agent/cli/choice" || request.path == "/agent/cli/run");
}

using AnyAdmission = std::variant<AdmissionOutcome<CallerRole>, AdmissionOutcome<DeviceCaller>>;

// The visitor is generic, so each kind of outcome picks its own after_admission and, inside it,
// the matching caller_of.
void after_any_admission(const std::shared_ptr<RouteExchange>& exchange, const AnyAdmission& admission) {
    std::visit([&exchange](const auto& outcome) { after_admission(exchange, outcome); }, admission);
}

std::optional<AdmittedCaller> enter_any_admitted(const std::shared_ptr<HostConnection>& connection,
                                                 const AnyAdmission& admission) {
    return std::visit([&connection](const auto& outcome) { return enter_admitted(connection, outcome); }, admission);
}

// The admission of every route but the attach route, when no ticket
// pre-admitted the caller: the device's or the agentic one. `body` is the
// body still due, if any.
void admit_request(const std::shared_ptr<RouteExchange>& exchange, const std::shared_ptr<PendingBody>& body,
                   std::function<void(AnyAdmission)> then) {
    const auto& connection = exchange->connection;
    if (wants_device_admission(*exchange->router, exchange->request)) {
        // The wrapper turns the typed outcome into the variant, so callers deal with one callback
        // type for both admissions.
        return admit_device(connection, exchange->credential, body,
                            [then = std::move(then)](AdmissionOutcome<DeviceCaller> outcome) { then(std::move(outcome)); });
    }
    admit_agentic(connection, exchange->credential, body,
                  [then = std::move(then)](AdmissionOutcome<CallerRole> outcome) { then(std::move(outcome)); });
}

// The attach route, else the admission of the rest: the ticket's when there
// was one, else the device's or the agentic one.
void attach_or_admit(const std::shared_ptr<RouteExchange>& exchange,
                     std::optional<AdmissionOutcome<CallerRole>> pre_admission) {
    // The attach path is tested before the ticket's outcome, so a pre-admission is not used for
    // it: serve_attach_route gets only the exchange. The null says that no body is due.
    if (exchange->request.path == "/agent/attach") return serve_attach_route(exchange, nullptr);
    if (pre_admission) return after_admission(exchange, *pre_admission);
    admit_request(exchange, nullptr,
                  [exchange](const AnyAdmission& admission) { after_any_admission(exchange, admission); });
}

// ------------------------------------------------------- desktop host

void desktop_identity(const std::shared_ptr<RouteExchange>& exchange) {
    // The call copies what it needs from the exchange, so the pool work does not touch the
    // exchange itself.
    IdentityCall call{exchange->request.method, exchange->request.body, exchange->loopback, exchange->credential};
    auto router = exchange->router;
    auto context = exchange->connection->context;
    run_blocking<IdentityAnswer>(
        *exchange->connection,
        [router, context, call = std::move(call)] { return router->neighbours.handle_identity_call(call, *context); },
        [connection = exchange->connection, router](Result<IdentityAnswer> answer) {
            if (!answer) return answer_failed_task(connection);
            const bool other_account = answer->other_account_asked;
            // The other-account note is made in the callback of the write, not before the answer
            // is handed over. The flag is copied out first because `answer` is gone by then.
            write_json_response(connection, answer->status, answer->body, [router, other_account] {
                if (other_account && router->neighbours.note_other_account_asked) {
                    router->neighbours.note_other_account_asked();
                }
            });
        });
}

void agent_ticket(const std::shared_ptr<RouteExchange>& exchange) {
    const HostRequest& request = exchange->request;
    TicketCall call{request.method, request.path, std::nullopt, exchange->credential.value_or("")};
    auto router = exchange->router;
    auto context = exchange->connection->context;
    run_blocking<TicketResult>(
        *exchange->connection,
        [router, context, call = std::move(call), text = take_body_text(*exchange)]() mutable {
            // Unlike the other routes, an unreadable body stays none here and does not become {},
            // so the ticket check can tell the two apart.
            call.body = parse_body(*text);
            TicketResult result = router->neighbours.check_agent_ticket(call, *context);
            call.body.reset();
            return result;
        },
        [exchange](Result<TicketResult> result) {
            if (!result) return answer_failed_task(exchange->connection);
            // A ready answer ends the request here. Otherwise the result is an admission, possibly
            // a refusal, and the request goes on with it in place of the gate check.
            if (const auto* answer = std::get_if<JsonAnswer>(&*result)) {
                return write_json_response(exchange->connection, answer->status, answer->body);
            }
            attach_or_admit(exchange, std::get<AdmissionOutcome<CallerRole>>(std::move(*result)));
        });
}

bool sends_agent_ticket(const RouteExchange& exchange) {
    // The credential is trimmed before the prefix is compared, so blanks around the header's value
    // do not hide a ticket.
    return exchange.credential && trim(*exchange.credential).starts_with(kAgentTicketPrefix);
}

void refuse_browser(const std::shared_ptr<RouteExchange>& exchange, std::string_view reason) {
    // The precise reason goes to the log alone; the caller gets the same fixed text for each of
    // them.
    log_info("agent host: refused a request ({})", reason);
    turn_away(exchange->connection, 403, agent_error_json("AGENT-UNAUTHORISED", "not served to a browser"));
}

// The desktop host's browser checks, its identity route and agent tickets.
void desktop_steps(const std::shared_ptr<RouteExchange>& exchange) {
    const HostRequest& request = exchange->request;
    // The browser checks come first, so a request they refuse reaches neither the identity call
    // nor the ticket check.
    if (auto reason = desktop_check_refusal(request, exchange->connection->context->listener_port)) {
        return refuse_browser(exchange, *reason);
    }
    if (request.path == "/agent/host/identity") return desktop_identity(exchange);
    if (sends_agent_ticket(*exchange)) return agent_ticket(exchange);
    attach_or_admit(exchange, std::nullopt);
}

std::shared_ptr<RouteExchange> new_exchange(const std::shared_ptr<HostConnection>& connection,
                                            const std::shared_ptr<const RouterSetup>& router, HostRequest request) {
    auto exchange = std::make_shared<RouteExchange>();
    exchange->connection = connection;
    exchange->router = router;
    // The header is read before the request is moved into the exchange on the next line; the other
    // way round it would be read from a moved-from request.
    exchange->credential = request.header("x-telvoro-account");
    exchange->request = std::move(request);
    // Loopback is judged from the connection's peer, not from anything the request says about
    // itself.
    exchange->loopback = is_loopback_caller(connection_peer(*connection));
    return exchange;
}

void route_request(const std::shared_ptr<RouteExchange>& exchange) {
    if (exchange->router->desktop) return desktop_steps(exchange);
    attach_or_admit(exchange, std::nullopt);
}

// Reads the rest of the body into the request, then goes on with `next`.
void read_rest_then(const std::shared_ptr<RouteExchange>& exchange, const std::shared_ptr<PendingBody>& body,
                    std::function<void(const std::shared_ptr<RouteExchange>&)> next) {
    body->read_rest([exchange, next = std::move(next)](ReadOutcome&& request) {
        if (!request) return answer_read_failure(exchange->connection, request.error());
        // The whole request replaces the one made from the head. The credential and the loopback
        // flag keep the values new_exchange took from the head and the connection.
        exchange->request = std::move(*request);
        next(exchange);
    });
}

// An admitted caller whose answer the head alone decides is answered without
// its body: a refusal of the file routes, and the unattended identity route,
// which reads no body. True when answered.
bool answered_from_head(const std::shared_ptr<RouteExchange>& exchange, const AdmittedCaller& caller) {
    const RouterSetup& router = *exchange->router;
    const HostRequest& request = exchange->request;
    if (!router.desktop && router.unattended && request.path == "/agent/host/identity") {
        unattended_identity(exchange, caller);
        return true;
    }
    if (!router_file_host(router) || !is_files_path(request.path)) return false;
    // No refusal means only that the head does not settle the matter; the request then goes on to
    // have its body read.
    auto refusal = file_refusal_from_head(*exchange, caller);
    if (!refusal) return false;
    exchange->connection->let_go_place();
    // The status is read before the refusal is moved into file_answer_text. Inside one call the
    // order of the arguments is not fixed, so it could be read after the move.
    const int status = refusal->status;
    write_json_text_response(exchange->connection, status, file_answer_text(std::move(*refusal)));
    return true;
}

// The automation API takes small bodies: a longer one is answered from the
// head, never read. True when answered.
bool answered_past_body_limit(const std::shared_ptr<RouteExchange>& exchange, const AdmittedCaller& caller,
                              const PendingBody& body) {
    const HostRequest& request = exchange->request;
    // The limit itself still passes: a body of 262144 bytes is read, one of 262145 is answered
    // from here.
    if (!is_automation_path(request.path) || body.length() <= kMaxAutomationBodyBytes) return false;
    // The empty text together with the body's length tells the API that the body was left unread,
    // and no body memory is passed because none was taken.
    AutomationCall call{request.method, request.path, request.query, std::string(), caller.account_id, caller.access,
                        body.length()};
    dispatch_automation_request(exchange->connection, std::move(call), exchange->router->neighbours);
    return true;
}

// A request whose body is still to come is judged from its head: the caller
// is admitted (and a refusal answered) before any of the body is read, so a
// caller that is not let in holds nothing while it drips a body. The desktop
// host's identity route and agent tickets need the body, and read it first.
void judge_head_first(const std::shared_ptr<RouteExchange>& exchange, const std::shared_ptr<PendingBody>& body) {
    const RouterSetup& router = *exchange->router;
    if (router.desktop) {
        if (auto reason = desktop_check_refusal(exchange->request, exchange->connection->context->listener_port)) {
            body->finish();
            return refuse_browser(exchange, *reason);
        }
        if (exchange->request.path == "/agent/host/identity" || sends_agent_ticket(*exchange)) {
            // desktop_steps starts over on the whole request, so the browser checks run a second
            // time before the identity or ticket route is taken.
            return read_rest_then(exchange, body, desktop_steps);
        }
    }
    if (exchange->request.path == "/agent/attach") return serve_attach_route(exchange, body);
    // From here the pending body has one of three ends: finish() when the caller is not let in or
    // the head settles the answer, stream_upload_part for a large upload, or read_body_in_turn for
    // the rest. A new branch must choose one of them.
    admit_request(exchange, body, [exchange, body](const AnyAdmission& admission) {
        const auto caller = enter_any_admitted(exchange->connection, admission);
        if (!caller) return body->finish();
        if (answered_from_head(exchange, *caller)) return body->finish();
        if (answered_past_body_limit(exchange, *caller, *body)) return body->finish();
        const bool upload_part = router_file_host(*exchange->router) &&
                                 is_large_upload(exchange->request.method, exchange->request.path, true);
        if (upload_part) return stream_upload_part(exchange, body);
        // The caller was admitted from the head, so route_admitted is called directly once the
        // body is in. Going through route_request would admit it a second time.
        read_body_in_turn(exchange, body,
                          [caller = *caller](const std::shared_ptr<RouteExchange>& whole) { route_admitted(whole, caller); });
    });
}

void read_and_route(const std::shared_ptr<HostConnection>& connection, const std::shared_ptr<const RouterSetup>& router) {
    // A router with neither account slot reads with its own settings instead of those of the host
    // context.
    const HostReadSettings read = router_file_host(*router) ? connection->context->read : router->without_file_host;
    read_request_head_within(connection, read.allow_large_uploads, read.deadline,
                             [connection, router](HeadOutcome&& head) {
                                 if (!head) return answer_read_failure(connection, head.error());
                                 auto exchange = new_exchange(connection, router, std::move(head->request));
                                 // A pending body means that part of the request is still to come;
                                 // without one the request is already whole and needs no judging
                                 // from the head.
                                 if (head->body) return judge_head_first(exchange, head->body);
                                 route_request(exchange);
                             });
}

}  // namespace

void turn_away(const std::shared_ptr<HostConnection>& connection, int status, const Json& body) {
    // The place is given up before the answer is written, so a peer that is slow to take its
    // refusal does not keep others out meanwhile.
    connection->let_go_place();
    write_json_response(connection, status, body);
}

void answer_share_full(const std::shared_ptr<HostConnection>& connection) {
    // The number in the message comes from the live settings: with max_per_caller at 8 the caller
    // reads "already holds 8 connections".
    const std::size_t share = connection->context->peer_limits.settings().max_per_caller;
    turn_away(connection, 429,
              agent_error_json("AGENT-TOO-MANY",
                               fmt::format("this caller already holds {} connections to this device", share)));
}

void answer_failed_task(const std::shared_ptr<HostConnection>& connection) {
    answer_failed_work(connection);
}

// The desktop slot wins when both are set. The result refers into `setup`, so it is valid only as
// long as the setup is; an exchange keeps its router alive for this.
const std::optional<AccountChecker>& router_file_host(const RouterSetup& setup) {
    return setup.desktop ? setup.desktop : setup.unattended;
}

void route_host_request(const std::shared_ptr<HostConnection>& connection,
                        const std::shared_ptr<const RouterSetup>& router) {
    const CompatSetting& compat = connection->context->compat;
    // With compat off or unbound there is no peek, and so no wait for the request line before the
    // ordinary read with its own deadline.
    if (!compat.enabled || !compat.serve) return read_and_route(connection, router);
    auto task = std::make_shared<PeekTask>(connection, router, [connection, router](std::optional<std::string> path) {
        // Only a path that compat_route_class recognises goes to the compat server. A peek that
        // gave no path takes the ordinary way.
        if (path && compat_route_class(*path)) return connection->context->compat.serve(connection);
        read_and_route(connection, router);
    });
    peek_once(task);
}

HostConnectionHandler new_host_router(RouterSetup setup) {
    // The empty operations are filled while the setup can still be changed. After that it is const
    // and shared by all connections of this handler, so pool work and the connection's thread can
    // read it without a lock.
    setup.neighbours = with_default_neighbours(std::move(setup.neighbours));
    auto router = std::make_shared<const RouterSetup>(std::move(setup));
    return [router](std::shared_ptr<HostConnection> connection) { route_host_request(connection, router); };
}

namespace {

void write_automation_file(const std::shared_ptr<HostConnection>& connection, AutomationFile file,
                           std::shared_ptr<MemoryHold> hold) {
    // The length is taken from `bytes` here, before they are moved into the write below. nosniff
    // and the sandbox policy keep a browser from guessing another type for the file or running its
    // scripts.
    std::string head = fmt::format(
        "HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nCache-Control: no-store\r\n"
        "X-Content-Type-Options: nosniff\r\nContent-Security-Policy: sandbox\r\n{}Connection: close\r\n\r\n",
        file.status, reason_phrase(file.status), file.content_type, file.bytes.size(),
        file.truncated ? "X-Telvoro-Truncated: 1\r\n" : "");
    // `hold` travels in the callback so that the bytes stay counted until they are sent; it is
    // null for a file that was made without a turn.
    write_answer_parts(connection, std::move(head), std::move(file.bytes), [hold = std::move(hold)] {});
}

// A file made only once its caller's memory turn came; it holds the turn until it is sent.
void automation_file_in_turn(const std::shared_ptr<HostConnection>& connection, AutomationFile file) {
    auto home = connection->socket.get_executor();
    connection->context->memory_turns->take(
        connection->work_lane(), file.memory,
        [connection, make = std::move(file.make), home](std::shared_ptr<MemoryHold> hold) {
            asio::post(home, [connection, make, hold = std::move(hold)]() mutable {
                // The file is made on the pool only once the hold is there. The callback keeps the
                // hold through the making, then passes it to the write, or drops it when the
                // making failed.
                run_blocking<AutomationFile>(*connection, make, [connection, hold](Result<AutomationFile> made) {
                    if (!made) return answer_failed_task(connection);
                    write_automation_file(connection, std::move(*made), hold);
                });
            });
        });
}

}  // namespace

void dispatch_automation_request(const std::shared_ptr<HostConnection>& connection, AutomationCall call,
                                 const RouteNeighbours& neighbours,
                                 std::vector<std::shared_ptr<MemoryHold>> body_memory) {
    // The operation is copied, because `neighbours` is only a reference and the pool work can
    // outlast this call.
    auto serve = neighbours.serve_automation_request;
    auto context = connection->context;
    run_blocking<AutomationAnswer>(
        *connection,
        [serve, context, call = std::move(call)]() mutable {
            AutomationAnswer answer = serve(call, *context);
            call.raw_body = std::string();
            return answer;
        },
        [connection, memory = std::move(body_memory)](Result<AutomationAnswer> answer) mutable {
            // As on the session route, the body's memory goes back before the answer may wait for
            // a turn of its own.
            memory.clear();
            if (!answer) return answer_failed_task(connection);
            if (auto* json = std::get_if<JsonAnswer>(&*answer)) return answer_in_turn(connection, std::move(*json));
            auto& file = std::get<AutomationFile>(*answer);
            // A file with `make` set holds no bytes yet and waits for its turn. One already made
            // is in memory, so waiting would save nothing, and it is sent without a hold.
            if (file.make) return automation_file_in_turn(connection, std::move(file));
            write_automation_file(connection, std::move(file), nullptr);
        });
}

}  // namespace telvoro
