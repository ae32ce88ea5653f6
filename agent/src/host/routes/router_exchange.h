#pragma once
// One request on its way through the router, shared by the router's own
// files (the main road, the file routes and the attach route).

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "host/admission/caller_admission.h"
#include "host/files/file_answer.h"
#include "host/memory/memory_turns.h"
#include "host/routes/router.h"
#include "host/wire/connection.h"
#include "host/wire/request.h"

namespace telvoro {

struct RouteExchange {
    std::shared_ptr<HostConnection> connection;
    std::shared_ptr<const RouterSetup> router;
    HostRequest request;
    std::optional<std::string> credential;  // the x-telvoro-account header
    bool loopback = false;
    // What the caller's body holds in its memory turn: its text from before
    // it is read, its tree from before it is built. The route hands them to
    // its work, which lets them go once the body is no longer held.
    std::vector<std::shared_ptr<MemoryHold>> body_memory;
    // The length of a body the count found no JSON and dropped unbuilt.
    std::size_t dropped_body_length = 0;
};

// Reads the rest of the body into the request, then `next`. A caller without
// Owner access first takes the body's bytes (its Content-Length) from its
// memory turn, so a body waits unread, never read and uncounted.
void read_body_in_turn(const std::shared_ptr<RouteExchange>& exchange, const std::shared_ptr<PendingBody>& body,
                       std::function<void(const std::shared_ptr<RouteExchange>&)> next);

// Counts the tree the request's body will become before anything builds it:
// for a caller without Owner access, the text is read on the blocking pool
// without building anything and what its tree would hold is taken from the
// caller's memory turn; then `next` on the host thread (`failed` when the pool
// refused the count). A text that is no JSON is dropped instead (the request's
// body left empty, its length in `dropped_body_length`), as every route takes
// such a text for no body. The owner's bodies and empty ones go on at once.
void count_body_tree(const std::shared_ptr<RouteExchange>& exchange, std::function<void(bool failed)> next);

// The body's text moved out of the request, for the route's work to parse on
// the blocking pool: the host thread never builds a body's tree.
std::shared_ptr<const std::string> take_body_text(RouteExchange& exchange);

// The body as JSON: none when it is empty or no JSON.
std::optional<Json> parse_body(std::string_view text);

// An admitted caller, as the handlers see it.
struct AdmittedCaller {
    std::optional<std::string> account_id;
    CallerAccess access = CallerAccess::ReadOnly;
    std::optional<DeviceRights> device;  // set by a device admission
};

// The admissions through the gate: judged at once when the gate has an answer
// for the credential, else after its look-up (`then` on the host thread). A
// caller that goes while its look-up waits is let go unanswered, its place
// given back and `body` (may be null) left unread; `then` never runs.
void admit_agentic(const std::shared_ptr<HostConnection>& connection, const std::optional<std::string>& credential,
                   const std::shared_ptr<PendingBody>& body, std::function<void(AdmissionOutcome<CallerRole>)> then);
void admit_device(const std::shared_ptr<HostConnection>& connection, const std::optional<std::string>& credential,
                  const std::shared_ptr<PendingBody>& body, std::function<void(AdmissionOutcome<DeviceCaller>)> then);

// The gate could not take another look-up: 503 as for a gate that cannot
// answer, noted in the log at most once a minute.
bool lookups_full(const AdmissionUnavailable& unavailable);
RefusalAnswer answer_lookups_full(HostConnection& connection);

// The answer to a refused or unavailable admission; none for an admitted one.
template <class Admitted>
std::optional<RefusalAnswer> admission_refusal(HostConnection& connection, const AdmissionOutcome<Admitted>& outcome) {
    const auto* unavailable = std::get_if<AdmissionUnavailable>(&outcome);
    if (unavailable && lookups_full(*unavailable)) return answer_lookups_full(connection);
    return answer_admission_refusal(outcome);
}

// The answer to a caller turned away (refused, or over its share); its
// connection's place goes back at once.
void turn_away(const std::shared_ptr<HostConnection>& connection, int status, const Json& body);

// 429 AGENT-TOO-MANY: the caller already holds its share of the host's places.
void answer_share_full(const std::shared_ptr<HostConnection>& connection);

// 500 AGENT-INTERNAL "the request failed", or the busy answer for work the backstop ended.
void answer_failed_task(const std::shared_ptr<HostConnection>& connection);

// The "/agent/attach" road: upgrade headers, gate, 101, then the session.
// A body still to come (`body`, may be null) is read and dropped only once
// the caller is admitted.
void serve_attach_route(const std::shared_ptr<RouteExchange>& exchange, const std::shared_ptr<PendingBody>& body);

// The file routes, for a caller the router has admitted.
void serve_router_file_route(const std::shared_ptr<RouteExchange>& exchange, const AdmittedCaller& caller);

// The file routes' refusal that the head alone decides (loopback only, the
// caller's file access); none when the request goes on.
std::optional<FileAnswer> file_refusal_from_head(const RouteExchange& exchange, const AdmittedCaller& caller);

// An upload part whose body is still to come, from a caller the file routes
// let upload: opens the part on the blocking pool and stores the body in it as
// it arrives, answering when it is whole. A part that cannot be opened is
// answered at once, its body left unread.
void stream_upload_part(const std::shared_ptr<RouteExchange>& exchange, std::shared_ptr<PendingBody> body);

}  // namespace telvoro
