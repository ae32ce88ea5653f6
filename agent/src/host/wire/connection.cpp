/*
 * Carries a host connection from its admission to its answer: it takes a place under the peer
 * limits, reads a request against a deadline, checks the caller at the gate and hands blocking
 * work to the pool. Reading goes round read_next, the parser and after_read until finish_read
 * gives the outcome or a paused upload is handed over as a PendingBody. Results from the pool are
 * posted back to the socket's executor before the connection is touched again. Handlers hold a
 * shared task, which in turn keeps the connection alive.
 */
#include "host/wire/connection_socket.h"

#include <algorithm>
#include <array>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include "base/allocation_account.h"
#include "base/clock_timer.h"
#include "base/stop_flag.h"

#include "core/log.h"
#include "host/wire/answers.h"
#include "platform/socket_state.h"

namespace telvoro {

namespace asio = boost::asio;
using boost::system::error_code;

// One request being read: the parser, the read buffer and the deadline.
struct RequestReadTask {
    RequestReadTask(std::shared_ptr<HostConnection> conn, bool allow_large, bool pause_bodies)
        : connection(std::move(conn)),
          parser(allow_large, pause_bodies),
          timer(connection->socket.get_executor(), connection->context->clock) {}

    std::shared_ptr<HostConnection> connection;
    RequestParser parser;
    ClockTimer timer;
    std::array<char, kBodyReadSize> buffer{};
    std::function<void(ReadOutcome)> done;
    std::function<void(HeadOutcome)> head_done;  // while reading up to a head that may pause
    std::function<void()> deadline_passed;       // while a paused body waits to be read on
    // Set once, when the outcome is given or the rest of the body is given up; handlers that still
    // run afterwards see it and leave.
    bool finished = false;
    // Apart from `finished`: the deadline just notes itself here, and the read it cancels reports
    // it.
    bool timed_out = false;
    bool continue_sent = false;
    bool head_marked = false;
};

namespace {

using ReadTask = RequestReadTask;

// Gives the outcome at most once. On a head read that never paused, the whole request goes to
// `head_done` without a PendingBody; otherwise it goes to `done`.
void finish_read(const std::shared_ptr<ReadTask>& task, ReadOutcome outcome) {
    if (task->finished) return;
    task->finished = true;
    task->timer.cancel();
    if (task->head_done) {
        auto head_done = std::move(task->head_done);
        task->head_done = nullptr;
        if (!outcome) return head_done(std::unexpected(outcome.error()));
        return head_done(HeadRead{std::move(*outcome), nullptr});
    }
    auto done = std::move(task->done);
    done(std::move(outcome));
}

// The head of a paused upload goes to its reader; the deadline goes on.
void hand_over_head(const std::shared_ptr<ReadTask>& task) {
    auto head_done = std::move(task->head_done);
    // Cleared by hand, as a moved-from std::function need not be empty. With it gone, finish_read
    // turns to the `done` that read_rest sets.
    task->head_done = nullptr;
    head_done(HeadRead{task->parser.head(), std::make_shared<PendingBody>(task)});
}

void read_next(const std::shared_ptr<ReadTask>& task);

// True when the task ended here (already finished, the deadline, an error);
// the peer's end of stream becomes a read of 0 bytes.
bool read_ended(const std::shared_ptr<ReadTask>& task, const error_code& ec, std::size_t& count) {
    if (task->finished) return true;
    // Asked before `ec`, because the deadline cancels the read: the error it ends with would
    // otherwise be reported as a failed read.
    if (task->timed_out) {
        finish_read(task, std::unexpected(ReadFailure::Deadline));
        return true;
    }
    if (ec == asio::error::eof) count = 0;
    else if (ec) {
        finish_read(task, std::unexpected(ReadFailure::Read));
        return true;
    }
    return false;
}

// A peer that asked for it is told to send its body, once, when the head
// passed and the body is still to come; then `next`.
void send_continue(const std::shared_ptr<ReadTask>& task, void (*next)(const std::shared_ptr<ReadTask>&)) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    // Set before the write starts, so when read_next comes round again it reads instead of sending
    // this a second time.
    task->continue_sent = true;
    asio::async_write(task->connection->socket, asio::buffer(kContinue.data(), kContinue.size()),
                      [task, next](const error_code& ec, std::size_t) {
                          std::size_t ignored = 0;
                          if (read_ended(task, ec, ignored)) return;
                          next(task);
                      });
}

// Ends the task on a failure or a whole request, hands a paused upload's
// head over; reads on otherwise.
void after_read(const std::shared_ptr<ReadTask>& task, std::expected<void, ReadFailure> fed) {
    if (!fed) return finish_read(task, std::unexpected(fed.error()));
    // This runs after each read, and the flag lets the head be marked just once. It comes before
    // the checks below, so a request that is whole after one read is marked too.
    if (!task->head_marked && task->parser.head_read()) {
        task->head_marked = true;
        task->connection->mark_head_complete();
    }
    // Asked before paused(), so a request that is already whole is finished here and not handed
    // over as an upload still to be read.
    if (task->parser.complete()) return finish_read(task, task->parser.take_request());
    if (task->parser.paused()) {
        if (task->parser.awaits_continue() && !task->continue_sent) return send_continue(task, hand_over_head);
        return hand_over_head(task);
    }
    read_next(task);
}

void read_next(const std::shared_ptr<ReadTask>& task) {
    if (task->parser.awaits_continue() && !task->continue_sent) return send_continue(task, read_next);
    // A large body is read straight into its place; the rest through the buffer.
    if (const std::span<char> space = task->parser.body_space(); !space.empty()) {
        // The handler holds the task, and with it the parser whose memory this read fills.
        task->connection->socket.async_read_some(
            asio::buffer(space.data(), space.size()), [task](const error_code& ec, std::size_t count) {
                if (read_ended(task, ec, count)) return;
                after_read(task, task->parser.body_arrived(count));
            });
        return;
    }
    const std::size_t size = task->parser.read_size();
    task->connection->socket.async_read_some(
        asio::buffer(task->buffer.data(), size), [task](const error_code& ec, std::size_t count) {
            if (read_ended(task, ec, count)) return;
            after_read(task, task->parser.feed(std::string_view(task->buffer.data(), count)));
        });
}

std::shared_ptr<ReadTask> start_read_task(const std::shared_ptr<HostConnection>& connection, bool allow_large_upload,
                                          bool pause_bodies, std::chrono::milliseconds deadline) {
    auto task = std::make_shared<ReadTask>(connection, allow_large_upload, pause_bodies);
    task->timer.expires_after(deadline);
    // The handler keeps the task and its connection alive until the timer fires or is cancelled,
    // so whoever ends the task must cancel the timer.
    task->timer.async_wait([task](const error_code& ec) {
        // `finished` is asked too: a timer that had already expired when it was cancelled still
        // calls its handler without an error.
        if (ec || task->finished) return;
        task->timed_out = true;
        error_code ignored;
        task->connection->socket.cancel(ignored);
        // While a body is paused no read is pending that could report the deadline, so its holder
        // is told directly, at most once.
        if (auto passed = std::exchange(task->deadline_passed, nullptr)) passed();
    });
    return task;
}

}  // namespace

HostConnection::HostConnection(asio::ip::tcp::socket socket_in, std::shared_ptr<HostContext> context_in,
                               BlockingExecutor blocking_in, IpAddress peer_in, IpAddress canonical_in,
                               std::shared_ptr<ConnectionPlace> place)
    : socket(std::move(socket_in)),
      context(std::move(context_in)),
      blocking(std::move(blocking_in)),
      peer(peer_in),
      canonical(canonical_in),
      place_(std::move(place)) {}

HostConnection::~HostConnection() {
    error_code ignored;
    socket.close(ignored);
    // let_go_place may have released this place before, so the release has to bear a second call.
    if (place_ && context) release_connection_place(context->peer_limits, *place_);
}

CallerPlace HostConnection::show_caller(const std::optional<std::string>& account, bool owner) {
    // Set before the place is looked at, so a connection without one still has its work queued in
    // its caller's lane.
    work_lane_ = owner ? WorkLane::owner() : WorkLane::caller(account.value_or(std::string()));
    if (!place_ || !context) return CallerPlace::Admitted;
    const CallerPlace shown = place_caller_shown(context->peer_limits, *place_, account, owner);
    // An address is noted as the owner's device when the owner was admitted from it;
    // admit_host_connection asks for that on later connections.
    if (owner && shown == CallerPlace::Admitted) context->owner_devices.note(canonical, context->clock->now());
    // Stays true once set, whatever a later call shows; let_go_place reads it to choose the part
    // the descriptor counts in.
    showed_owner_ = showed_owner_ || (owner && shown == CallerPlace::Admitted);
    return shown;
}

void HostConnection::mark_head_complete() {
    if (place_ && context) place_head_complete(context->peer_limits, *place_);
}

bool HostConnection::wait_on_gate(bool owner_device, bool known) {
    // Without a place or a context there is no limit to ask, and the answer is true.
    return !place_ || !context || place_waits_on_gate(context->peer_limits, *place_, owner_device, known);
}

void HostConnection::gate_wait_over() {
    if (place_ && context) place_gate_wait_over(context->peer_limits, *place_);
}

void HostConnection::let_go_place() {
    if (!place_ || !context) return;
    release_connection_place(context->peer_limits, *place_);
    // A second call must not take another descriptor hold.
    if (let_go_) return;
    let_go_ = true;
    // The socket stays until its answer is out (and drained): it counts
    // against the descriptor bound instead, in the owner's part when the
    // owner was admitted on it.
    held_ = context->descriptors.take(showed_owner_);
    // The hold, and so this early end, goes with the connection (host thread only).
    held_.on_shed([this] { close_now(); });
}

bool HostConnection::may_drain() const {
    // Until the place is let go, the place accounts for the connection. After that, it may wait
    // for its peer only with a descriptor hold.
    return !let_go_ || static_cast<bool>(held_);
}

void HostConnection::close_now() {
    error_code ignored;
    // Operations still pending end with operation_aborted, so their handlers run later and must
    // cope with a closed socket.
    socket.close(ignored);
}

bool HostConnection::admitted_while_full() const {
    return place_ && place_->while_full;  // fixed at admission
}

void HostConnection::give_way() {
    // Both directions: a pending read ends as if the peer had closed, so
    // whichever reader holds the connection lets it go without an answer.
    error_code ignored;
    // The descriptor itself stays open until the connection is closed or its last holder lets go.
    socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
}

std::expected<std::shared_ptr<HostConnection>, ConnectionRefusal> admit_host_connection(
    asio::ip::tcp::socket& socket, std::shared_ptr<HostContext> context, HostConnection::BlockingExecutor blocking,
    IpAddress peer, IpAddress canonical) {
    const MonoTime now = context->clock->now();
    const bool owner_device = context->owner_devices.known(canonical, now);
    auto admitted = admit_connection_place(context->peer_limits, canonical, now, owner_device);
    // The socket has not been moved from yet, so on a refusal the caller still owns it and can
    // answer on it.
    if (!admitted) return std::unexpected(admitted.error());
    auto connection = std::make_shared<HostConnection>(std::move(socket), context, std::move(blocking), peer,
                                                       canonical, admitted->place);
    // Called on the host thread, by the connection that takes the place.
    const std::weak_ptr<HostConnection> weak = connection;
    // The callbacks hold the connection weakly: a strong pointer stored with the place would keep
    // alive the very connection that holds the place.
    set_give_way(
        context->peer_limits, *admitted->place,
        [weak] {
            if (const auto live = weak.lock()) live->give_way();
        },
        [weak] {
            const auto live = weak.lock();
            // A count that cannot be read is taken as no unread bytes.
            return live && unread_bytes(live->socket.native_handle()).value_or(0) > 0;
        });
    // Run last, when the new connection holds its place and can itself be asked to give way.
    if (admitted->displaced) admitted->displaced();
    return connection;
}

IpAddress ip_address_of(const asio::ip::address& address) {
    IpAddress out;
    if (address.is_v4()) {
        const auto bytes = address.to_v4().to_bytes();
        // An IPv4 address fills the first four bytes; the others, and the family, keep what a new
        // IpAddress starts with.
        std::copy(bytes.begin(), bytes.end(), out.bytes.begin());
        return out;
    }
    out.family = IpAddress::Family::V6;
    const auto bytes = address.to_v6().to_bytes();
    std::copy(bytes.begin(), bytes.end(), out.bytes.begin());
    return out;
}

const IpAddress& connection_peer(const HostConnection& connection) {
    return connection.peer;
}

void read_request_within(const std::shared_ptr<HostConnection>& connection, bool allow_large_upload,
                         std::chrono::milliseconds deadline, std::function<void(ReadOutcome)> done) {
    auto task = start_read_task(connection, allow_large_upload, false, deadline);
    task->done = std::move(done);
    read_next(task);
}

void read_request_head_within(const std::shared_ptr<HostConnection>& connection, bool allow_large_upload,
                              std::chrono::milliseconds deadline, std::function<void(HeadOutcome)> done) {
    auto task = start_read_task(connection, allow_large_upload, true, deadline);
    // Set before the first read starts, since finish_read and hand_over_head tell a head read by
    // it.
    task->head_done = std::move(done);
    read_next(task);
}

std::size_t PendingBody::length() const {
    return task_->parser.content_length();
}

std::string PendingBody::take_start() {
    return task_->parser.take_body_start();
}

bool PendingBody::deadline_passed() const {
    return task_->timed_out;
}

void PendingBody::when_deadline_passes(std::function<void()> passed) {
    // A deadline that has already passed does not call this; the caller has to ask
    // deadline_passed() for that.
    task_->deadline_passed = std::move(passed);
}

void PendingBody::read_rest(std::function<void(ReadOutcome)> done) {
    // From here on the outcome goes to `done`, a passed deadline included, so the separate notice
    // must not come as well.
    task_->deadline_passed = nullptr;
    task_->done = std::move(done);
    // The deadline may have passed during the pause, when no read was there to report it.
    if (task_->timed_out) return finish_read(task_, std::unexpected(ReadFailure::Deadline));
    task_->parser.resume();
    // Goes through the same decisions as after a read, without waiting for one: bytes that came
    // with the head may already complete the body.
    after_read(task_, {});
}

void PendingBody::finish() {
    // The body is given up without any callback. Cancelling the timer also lets go of the task its
    // handler holds.
    task_->finished = true;
    task_->timer.cancel();
}

void read_request_within_timeout(const std::shared_ptr<HostConnection>& connection,
                                 std::function<void(ReadOutcome)> done) {
    read_request_within(connection, false, std::chrono::seconds(15), std::move(done));
}

void post_blocking(HostConnection& connection, std::function<void()> work,
                   std::function<void(bool failed)> then) {
    post_blocking_steps(
        connection,
        [work = std::move(work)] {
            work();
            // One step is the whole job, so it is not queued again.
            return false;
        },
        std::move(then));
}

void post_blocking_steps(HostConnection& connection, std::function<bool()> step,
                         std::function<void(bool failed)> then) {
    // Copied now, because the job runs on another thread and may outlast this reference. The job
    // does not touch the connection; `then` has to hold it if it needs it.
    auto home = connection.socket.get_executor();
    // `then` (and the connection it holds) goes to the host thread and ends
    // there, whether the job ran or the queue refused it (the caller holds
    // its share, or the host is stopping): taken out of the holder by the one
    // path that happens.
    auto holder = std::make_shared<std::function<void(bool)>>(std::move(then));
    // Runs one step each time the queue takes it: true asks for another turn, false ends the job
    // after its outcome was posted home.
    WorkQueue::Step job = [step = std::move(step), holder, home]() mutable {
        bool failed = false;
        try {
            // Its caller's work was ended, or the host stops: no more steps.
            if (work_stop_requested()) failed = true;
            // Past its caller's allocation limit, the step is thrown out of.
            else if (const AllocationLimitScope limited; step()) return true;  // taken again in its turn
            // Ended while it ran: a walk that saw it stopped early, and
            // what it gives is not whole.
            else if (work_stop_requested()) failed = true;
        } catch (...) {
            // A step's exception ends here as a failure, the one thrown past the allocation limit
            // included, and does not reach the pool's thread.
            failed = true;
        }
        // Its work ends here, before the answer is made: the busy one.
        if (end_work_past_allocation_limit()) failed = true;
        asio::post(home, [done = std::move(*holder), failed] { done(failed); });
        return false;
    };
    // When the queue refuses the job it has not run, so `then` is still in the holder for the post
    // below.
    if (connection.blocking && connection.blocking->post(connection.work_lane(), job)) return;
    // Posted even when already on the host thread, so `then` does not run inside this call, before
    // the caller is ready for it.
    asio::post(home, [done = std::move(*holder)] { done(true); });
}

struct DepartureTask {
    explicit DepartureTask(std::shared_ptr<HostConnection> conn) : connection(std::move(conn)) {}

    std::shared_ptr<HostConnection> connection;
    // Owned apart from the task and atomic, so a job on another thread can go on asking it after
    // the watch is gone.
    std::shared_ptr<std::atomic<bool>> gone = std::make_shared<std::atomic<bool>>(false);
    std::array<char, 4096> buffer{};
    bool stopped = false;
};

namespace {

// Reads on just to notice the peer's end, and throws away what arrives. Nobody else may need the
// connection's input while this runs.
void watch_next(const std::shared_ptr<DepartureTask>& task) {
    task->connection->socket.async_read_some(asio::buffer(task->buffer),
                                             [task](const error_code& ec, std::size_t count) {
                                                 // Asked before `ec`: stop() cancels the read, and
                                                 // that error must not count as the peer leaving.
                                                 if (task->stopped) return;
                                                 if (ec || count == 0) {
                                                     task->gone->store(true);
                                                     return;
                                                 }
                                                 watch_next(task);
                                             });
}

}  // namespace

DepartureWatch::DepartureWatch(const std::shared_ptr<HostConnection>& connection)
    : task_(std::make_shared<DepartureTask>(connection)) {
    watch_next(task_);
}

std::shared_ptr<const std::atomic<bool>> DepartureWatch::flag() const { return task_->gone; }

bool DepartureWatch::stop() {
    if (!task_->stopped) {
        task_->stopped = true;
        error_code ignored;
        // This cancels every pending operation on the socket, not just the watch's read, so stop
        // the watch before starting a write.
        task_->connection->socket.cancel(ignored);
    }
    return task_->gone->load();
}

void check_caller_gate(const std::shared_ptr<HostConnection>& connection, std::optional<std::string> credential,
                       std::function<void(AdmissionOutcome<CallerRole>)> done) {
    std::shared_ptr<DeviceGate> gate = connection->context->gate;
    run_blocking<AdmissionOutcome<CallerRole>>(
        *connection,
        [gate, credential = std::move(credential),
         stop = connection->context->work_stop.get_token()]() -> AdmissionOutcome<CallerRole> {
            // A missing gate admits nobody: it is reported as unavailable, which is answered with
            // 503 and does not count as a refusal.
            if (!gate) return AdmissionUnavailable{"no device gate"};
            return admit_agentic_caller(credential, *gate, stop);
        },
        [done = std::move(done)](Result<AdmissionOutcome<CallerRole>> outcome) {
            // Work that failed or was not accepted says nothing about the caller, so it must not
            // become a refusal.
            if (!outcome) return done(AdmissionUnavailable{"gate check failed"});
            done(std::move(*outcome));
        });
}

RefusalAnswer answer_refused(const AdmissionRefused& refused) {
    log_info("agentic lumo: refused a caller ({})", refused.code);
    return {403, agent_error_json(refused.code, refused.message)};
}

RefusalAnswer answer_unavailable(const AdmissionUnavailable& unavailable) {
    log_warn("agentic lumo: the account check is not available: {}", unavailable.error);
    return {503, agent_error_json("AGENT-GATE-UNAVAILABLE",
                                  "this device cannot check your sign-in right now; try again shortly")};
}

void block_refused_caller(const HostConnection& connection) {
    HostContext& context = *connection.context;
    // Refusals are counted by the canonical address, the one used for admission, and not by
    // `peer`.
    if (check_refusal_limit(context.peer_limits, connection.canonical, context.clock->now())) {
        log_warn("agentic lumo: {} blocked for {} s after repeated refused sign-ins",
                 connection.canonical.to_string(), context.peer_limits.settings().block_for.count());
    }
}

void write_port_busy(const std::shared_ptr<HostConnection>& connection) {
    write_json_response(connection, 429,
                        agent_error_json("AGENT-TOO-MANY", "this device's port is busy with other callers' connections"));
}

void answer_port_busy(const std::shared_ptr<HostConnection>& connection) {
    // Let go before the answer is written, so a slow reader of it does not keep the place from
    // others.
    connection->let_go_place();
    write_port_busy(connection);
}

void answer_failed_work(const std::shared_ptr<HostConnection>& connection) {
    // Work that was ended to relieve the pool is answered as a busy port with 429; other failures
    // get 500.
    if (connection->work_lane().work_ended()) return answer_port_busy(connection);
    write_json_response(connection, 500, agent_error_json("AGENT-INTERNAL", "the request failed"));
}

void serve_agentic_host_connection(const std::shared_ptr<HostConnection>& connection) {
    if (connection->context->route) return connection->context->route(connection);
    serve_without_router(connection);
}

void answer_read_failure(const std::shared_ptr<HostConnection>& connection, ReadFailure failure) {
    // The place goes back first, even when no answer follows; the socket then closes with the
    // connection's last holder.
    connection->let_go_place();
    // A peer that went away or never finished in time gets no answer.
    if (failure == ReadFailure::Closed || failure == ReadFailure::Deadline) return;
    // A missing length has a status of its own, 411; the other failures that get an answer are a
    // 400.
    const int status = failure == ReadFailure::LengthRequired ? 411 : 400;
    write_json_response(connection, status, agent_error_json("AGENT-BAD-REQUEST", read_failure_text(failure)));
}

// Serves a host that has no routes: the request is read, the caller is checked, and an admitted
// one gets 404. The gate comes first, so a refused caller gets its refusal and not the 404.
void serve_without_router(const std::shared_ptr<HostConnection>& connection) {
    const HostReadSettings read = connection->context->read;
    read_request_within(connection, read.allow_large_uploads, read.deadline, [connection](const ReadOutcome& request) {
        if (!request) return answer_read_failure(connection, request.error());
        check_caller_gate(connection, request->header("x-telvoro-account"),
                          [connection](AdmissionOutcome<CallerRole> outcome) {
                              if (auto refusal = answer_admission_refusal(outcome)) {
                                  const auto* refused = std::get_if<AdmissionRefused>(&outcome);
                                  // An unavailable gate leaves this null, so an outage does not
                                  // bring a caller nearer to being blocked.
                                  if (refused && refused->counted) block_refused_caller(*connection);
                                  connection->let_go_place();
                                  return write_json_response(connection, refusal->code, refusal->body);
                              }
                              write_json_response(connection, 404,
                                                  agent_error_json("AGENT-NOT-FOUND", "no such endpoint"));
                          });
    });
}

}  // namespace telvoro
