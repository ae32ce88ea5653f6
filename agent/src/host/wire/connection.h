#pragma once
// One accepted connection of the local host and what can be done with it on
// the host thread: read its request under a deadline, answer it, run blocking
// work on the host's blocking pool, and admit its caller.
//
// Everything here is called on the host thread; completions come back there.
// A connection ends (closes, and gives its slot back) when the last reference
// to it is dropped.

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "host/admission/caller_admission.h"
#include "host/admission/peer_address.h"
#include "host/wire/request.h"

namespace telvoro {

class HostConnection;
class HostContext;

const IpAddress& connection_peer(const HostConnection& connection);

using ReadOutcome = std::expected<HostRequest, ReadFailure>;

// Reads one request; the deadline covers head and body together and is not
// extended by progress. When it passes the outcome is ReadFailure::Deadline.
void read_request_within(const std::shared_ptr<HostConnection>& connection, bool allow_large_upload,
                         std::chrono::milliseconds deadline, std::function<void(ReadOutcome)> done);

struct RequestReadTask;

// The body of a request still unread after its head (see
// read_request_head_within). The read's deadline goes on running.
class PendingBody {
public:
    explicit PendingBody(std::shared_ptr<RequestReadTask> task) : task_(std::move(task)) {}

    // The Content-Length.
    [[nodiscard]] std::size_t length() const;
    // The body bytes that came with the head; taken once.
    std::string take_start();
    // True once the deadline passed; the socket's waits are cancelled then.
    [[nodiscard]] bool deadline_passed() const;
    // `passed` runs on the connection's thread if the deadline passes while
    // the body waits to be read on; read_rest forgets it.
    void when_deadline_passes(std::function<void()> passed);
    // Reads the rest into memory like any body: the whole request, or the failure.
    void read_rest(std::function<void(ReadOutcome)> done);
    // The body was taken elsewhere: the deadline stops.
    void finish();

private:
    std::shared_ptr<RequestReadTask> task_;
};

// A request read as far as its head: the whole request, or, for one whose
// body is still to come, the request without its body and that body to read
// on.
struct HeadRead {
    HostRequest request;
    std::shared_ptr<PendingBody> body;  // set when the body is left unread
};
using HeadOutcome = std::expected<HeadRead, ReadFailure>;

// As read_request_within, but a body still to come is left unread after its
// head (and after "100 Continue" when asked for), so the caller can judge the
// request before taking it.
void read_request_head_within(const std::shared_ptr<HostConnection>& connection, bool allow_large_upload,
                              std::chrono::milliseconds deadline, std::function<void(HeadOutcome)> done);

// The 15-second reader without large uploads.
void read_request_within_timeout(const std::shared_ptr<HostConnection>& connection,
                                 std::function<void(ReadOutcome)> done);

// Answers of at least this many bytes give freed memory back to the system
// once sent.
inline constexpr std::size_t kLargeAnswerBytes = 1024 * 1024;

// Writes the whole answer, then shuts down the sending side and drains what the
// peer still sends (bounded in bytes and time) before the socket closes, so an
// answer given before the request was read whole still arrives; a socket past
// the host's descriptor bound closes right after its answer instead. Write
// errors are dropped. `done` (optional) runs after the write.
void write_answer_bytes(const std::shared_ptr<HostConnection>& connection, std::string bytes,
                        std::function<void()> done = {});
// The same with the head and the body apart, so a large body is not copied.
void write_answer_parts(const std::shared_ptr<HostConnection>& connection, std::string head, std::string body,
                        std::function<void()> done = {});

// A JSON answer: compact body, the host's head, then the sending side shut down.
void write_json_response(const std::shared_ptr<HostConnection>& connection, int code, const Json& value,
                         std::function<void()> done = {});
// The same for a body already written as compact JSON text.
void write_json_text_response(const std::shared_ptr<HostConnection>& connection, int code, std::string body,
                              std::function<void()> done = {});

// Reads and drops what the peer still sends, within bounds, keeping the
// connection open until then (see write_answer_bytes); past the descriptor
// bound, closes the socket now.
void drain_before_close(const std::shared_ptr<HostConnection>& connection);

// Runs `work` on the blocking pool in its caller's turn (see WorkQueue), then
// `then` on the host thread. When `work` throws, or the pool refuses it (the
// caller holds its share of the pool, or the host is stopping), `failed` is
// set for `then` to see.
void post_blocking(HostConnection& connection, std::function<void()> work,
                   std::function<void(bool failed)> then);

template <class T>
void run_blocking(HostConnection& connection, std::function<T()> work,
                  std::function<void(Result<T>)> then) {
    auto result = std::make_shared<std::optional<T>>();
    post_blocking(
        connection, [work = std::move(work), result] { result->emplace(work()); },
        [result, then = std::move(then)](bool failed) {
            if (failed || !result->has_value()) return then(fail("task failed"));
            then(std::move(**result));
        });
}

// Runs `step` on the blocking pool until it returns false, each step in its
// caller's turn (see WorkQueue), then `then` on the host thread. A step keeps
// its own state between calls and should end within milliseconds. When a
// step throws, or its caller's work was ended while it ran (what it made may
// be cut short), `failed` is set for `then` to see.
void post_blocking_steps(HostConnection& connection, std::function<bool()> step,
                         std::function<void(bool failed)> then);

// The same for a job cut into steps: `step` gives its value once done.
template <class T>
void run_blocking_steps(HostConnection& connection, std::function<std::optional<T>()> step,
                        std::function<void(Result<T>)> then) {
    auto result = std::make_shared<std::optional<T>>();
    post_blocking_steps(
        connection,
        [step = std::move(step), result] {
            std::optional<T> value = step();
            if (!value) return true;
            result->emplace(std::move(*value));
            return false;
        },
        [result, then = std::move(then)](bool failed) {
            if (failed || !result->has_value()) return then(fail("task failed"));
            then(std::move(**result));
        });
}

struct DepartureTask;

// Notes, while a handler works on a request read whole, when its caller goes
// away: the peer's end of the connection, or a broken one, raises the flag;
// bytes the peer still sends are dropped. Stopped before the answer is written.
class DepartureWatch {
public:
    explicit DepartureWatch(const std::shared_ptr<HostConnection>& connection);

    // The flag the handler looks at.
    [[nodiscard]] std::shared_ptr<const std::atomic<bool>> flag() const;
    // Stops watching; true when the caller had gone.
    bool stop();

private:
    std::shared_ptr<DepartureTask> task_;
};

// The agentic admission on the blocking pool; a failed task is Unavailable
// with "gate check failed".
void check_caller_gate(const std::shared_ptr<HostConnection>& connection, std::optional<std::string> credential,
                       std::function<void(AdmissionOutcome<CallerRole>)> done);

struct RefusalAnswer {
    int code = 403;
    Json body;
};

// The answer to a refusal (logged), or none for an admitted caller.
RefusalAnswer answer_refused(const AdmissionRefused& refused);
RefusalAnswer answer_unavailable(const AdmissionUnavailable& unavailable);

template <class Admitted>
std::optional<RefusalAnswer> answer_admission_refusal(const AdmissionOutcome<Admitted>& outcome) {
    if (const auto* refused = std::get_if<AdmissionRefused>(&outcome)) return answer_refused(*refused);
    if (const auto* unavailable = std::get_if<AdmissionUnavailable>(&outcome)) {
        return answer_unavailable(*unavailable);
    }
    return std::nullopt;
}

// Records one refused sign-in against the connection's address and logs when
// that blocks it.
void block_refused_caller(const HostConnection& connection);

// 429 AGENT-TOO-MANY: callers without Owner access hold every place they may
// together; the connection's place goes back at once.
void answer_port_busy(const std::shared_ptr<HostConnection>& connection);
// The same answer, the place held until the connection goes.
void write_port_busy(const std::shared_ptr<HostConnection>& connection);

// Work that failed: when the backstop ended the caller's work, the busy
// answer above (the caller may come back once memory is short no more), else
// 500 AGENT-INTERNAL "the request failed".
void answer_failed_work(const std::shared_ptr<HostConnection>& connection);

// 400 AGENT-BAD-REQUEST with the failure's text (411 for a body sent with a
// Transfer-Encoding); nothing for a peer that went away or a passed deadline.
// Either way the connection's place goes back at once.
void answer_read_failure(const std::shared_ptr<HostConnection>& connection, ReadFailure failure);

// A connection of the main port: the context's route, or the host's own answer.
void serve_agentic_host_connection(const std::shared_ptr<HostConnection>& connection);

// Until routes exist: read, admit the caller, and answer an admitted caller
// 404 "no such endpoint".
void serve_without_router(const std::shared_ptr<HostConnection>& connection);

}  // namespace telvoro
