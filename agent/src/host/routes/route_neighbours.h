#pragma once
// What the router of the main port asks of the subsystems above the host:
// held sessions (the attach route and the session routes), automations, and
// the desktop host's own routes, identity calls and agent tickets. The process
// binds each operation to the subsystem that serves it; `default_route_neighbours`
// gives what a device without those subsystems answers.
//
// The blocking operations run on the host's blocking pool; `attach_session`
// runs on the host thread and owns its WebSocket from then on.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "base/error.h"
#include "base/json.h"
#include "host/admission/caller_admission.h"
#include "host/answer_body.h"
#include "host/files/file_answer.h"
#include "host/files/path_admission.h"
#include "host/files/run_as.h"

namespace telvoro {

class HostContext;

// An account checker of a host. The router uses its presence, the slot it
// sits in (desktop or unattended) and its state folder, which the file routes
// never serve.
struct AccountChecker {
    std::filesystem::path state_dir;
};

// A status and a JSON body, written by the router as a JSON answer. A route
// whose work is long may instead leave `more`: the router calls it on the
// blocking pool, one short step a turn, until it gives the answer. A body
// that can be large is left as `pieces` instead of `body`: the router makes
// and writes it a window at a time (see host/answer_body.h).
struct JsonAnswer {
    JsonAnswer() = default;
    JsonAnswer(int status_in, Json body_in) : status(status_in), body(std::move(body_in)) {}

    int status = 200;
    Json body;
    std::function<std::optional<JsonAnswer>()> more;
    BodyMaker pieces;
    // What the steps and the pieces hold at most: a caller without Owner
    // access waits its turn for it (see MemoryTurns). None: a small default.
    std::size_t memory = 0;
};

// ------------------------------------------------------------ WebSocket

struct WsMessage {
    std::string data;
    bool binary = false;
    // A ping or a pong from the peer: no data, but the peer was heard.
    bool control = false;
    // What the message and the tree it may become hold in the memory turn of
    // a caller without Owner access: taken before it was read, and given
    // back when the last copy of this goes, once the message is handled.
    std::shared_ptr<const void> memory;
};

// The server side of an upgraded connection: messages of at most 65536 bytes.
// Every call is made on the host thread and completes there; one read and any
// number of queued writes may be outstanding at once. Its user ends it with
// `close`: only then is the connection (and its slot) sure to be given back.
class AttachSocket {
public:
    virtual ~AttachSocket() = default;
    // The next message, a ping or pong included (answering a ping is the
    // socket's own business); an error once the peer closed, broke the
    // protocol or sent too much, or once `close` was called.
    virtual void read_message(std::function<void(Result<WsMessage>)> done) = 0;
    // One text message, sent after those queued before it; `done` (optional)
    // learns whether it went out. What waits to be sent is bounded: past the
    // bound the text is not sent and the socket closes, so a user that must
    // not lose its peer keeps its own count of what is not yet `done`.
    virtual void write_text(std::string text, std::function<void(bool sent)> done = {}) = 0;
    // A ping ahead of the queued messages (between whole frames); the peer's
    // pong arrives as a control message.
    virtual void ping() = 0;
    // A close frame after the queued messages, then the connection ends
    // within a bounded time, whether or not the peer reads or answers.
    virtual void close() = 0;
    // The peer is let go (it stopped reading, or went silent): a caller
    // without Owner access ends at once, reset when what waits for it cannot
    // be sent, so nothing waits for it anywhere; the owner's closes as above.
    virtual void let_go() { close(); }
    // From then on `spent` learns, as it is taken, the processor time the host
    // thread takes to frame and send this socket's messages, so a user that
    // budgets its output pays for the sending too. Optional to honour.
    virtual void meter_writing(std::function<void(std::chrono::nanoseconds)> spent) { (void)spent; }
};

// --------------------------------------------------------------- calls

struct AttachCall {
    std::shared_ptr<AttachSocket> socket;
    std::optional<std::string> account_id;
    CallerAccess access = CallerAccess::ReadOnly;
    std::optional<std::string> credential;  // the session checks the caller again while attached
};

struct SessionRouteCall {
    std::string method;
    std::string path;
    QueryMap query;
    Json body;  // {} when there was none
    std::optional<std::string> account_id;
    CallerAccess access = CallerAccess::ReadOnly;
};

// The automation API's body limit: a longer body is answered from the head,
// left unread.
inline constexpr std::size_t kMaxAutomationBodyBytes = 262144;

struct AutomationCall {
    std::string method;
    std::string path;
    QueryMap query;
    std::string raw_body;  // the API parses it on the blocking pool
    std::optional<std::string> account_id;
    CallerAccess access = CallerAccess::ReadOnly;
    // The length of a body not handed over: past kMaxAutomationBodyBytes,
    // left unread, or no JSON, dropped unbuilt.
    std::size_t unread_body_length = 0;
};

// A file of a run, sent as it is.
struct AutomationFile {
    int status = 200;
    std::string content_type;
    std::string bytes;
    bool truncated = false;
    // Set instead of the above: the file is read on the pool once its caller
    // holds `memory` (see MemoryTurns), so what it holds is counted before it
    // is made.
    std::function<AutomationFile()> make = {};
    std::size_t memory = 0;
};

using AutomationAnswer = std::variant<JsonAnswer, AutomationFile>;

struct DesktopRouteCall {
    std::string method;
    std::string path;  // "/agent/cli/choice", "/agent/cli/run" or "/agent/host/update"
    Json body;
    AccountChecker file_host;
    bool loopback = false;
    bool may_change_cli_setup = false;
    bool may_call_ai_tool = false;
    // Turns true once the caller has gone away while the route runs; never
    // set when the router gives none.
    std::shared_ptr<const std::atomic<bool>> caller_gone;
};

struct IdentityCall {
    std::string method;
    std::string body;
    bool loopback = false;
    std::optional<std::string> credential;
};

struct IdentityAnswer {
    int status = 200;
    Json body;
    bool other_account_asked = false;
};

struct TicketCall {
    std::string method;
    std::string path;
    std::optional<Json> body;  // none for an empty or unreadable body
    std::string credential;
};

// A finished answer, or the admission that replaces the gate check.
using TicketResult = std::variant<JsonAnswer, AdmissionOutcome<CallerRole>>;

struct TrashCall {
    FileHostDescription description;
    FileAccount account;
    QueryMap query;
    Json body;  // null when there was no JSON body
};

struct RouteNeighbours {
    std::function<void(AttachCall, std::shared_ptr<HostContext>)> attach_session;
    std::function<JsonAnswer(const SessionRouteCall&, HostContext&)> route_session_request;
    std::function<AutomationAnswer(const AutomationCall&, HostContext&)> serve_automation_request;
    std::function<JsonAnswer(const DesktopRouteCall&, HostContext&)> handle_desktop_route;
    std::function<IdentityAnswer(const IdentityCall&, HostContext&)> handle_identity_call;
    // Raises the desktop state's flag that another account asked for the identity.
    std::function<void()> note_other_account_asked;
    std::function<TicketResult(const TicketCall&, HostContext&)> check_agent_ticket;
    std::function<FileAnswer(const TrashCall&)> move_to_trash;
};

// A device without held sessions, automations or a desktop host:
// - attach: the error frame AGENT-NO-SESSION "no session with that id", then close;
// - session routes and automations: 404 AGENT-NOT-FOUND "no such endpoint";
// - desktop routes: their loopback and permission refusals, else 404 "no such endpoint";
// - identity calls: 404 "no such endpoint", no other account;
// - agent tickets: the gate's agentic admission, as for any credential;
// - move_to_trash: the file API's own trash.
// The body of an answer as the router writes it, made whole: for tests and
// for callers that need the text itself. `more` must be done already.
std::string json_answer_text(const JsonAnswer& answer);
Json json_answer_value(const JsonAnswer& answer);

RouteNeighbours default_route_neighbours();

// The same with every empty operation of `given` filled from the least ones.
RouteNeighbours with_default_neighbours(RouteNeighbours given);

}  // namespace telvoro
