/*
 * Supplies the answers of a route that no subsystem is bound to, and turns a JSON answer into text
 * or a value in one go. A router's setup passes through with_default_neighbours, which fills its
 * empty operations from default_route_neighbours, so the router can call an operation without
 * first asking whether it was bound. Two of the defaults do real work, the gate's admission for
 * tickets and the file API's trash; the others refuse or do nothing.
 */
#include "host/routes/route_neighbours.h"

#include <utility>

#include "base/text.h"
#include "core/log.h"
#include "host/files/file_api.h"
#include "host/host_context.h"
#include "host/wire/answers.h"

namespace telvoro {

namespace {

JsonAnswer no_such_endpoint() {
    return {404, agent_error_json("AGENT-NOT-FOUND", "no such endpoint")};
}

// The body is a bare object with one "error" text and no AGENT code, which the 403 permission
// refusals further down do carry.
JsonAnswer plain_error(int status, std::string_view text) {
    return {status, Json{{"error", text}}};
}

void refuse_unknown_session(AttachCall call, const std::shared_ptr<HostContext>&) {
    // The frame is queued before the close, and a close goes out after what is queued, so the peer
    // learns the reason before the connection ends.
    call.socket->write_text(write_ws_error_frame("AGENT-NO-SESSION", "no session with that id"));
    call.socket->close();
}

// The permission checks come first, so a caller without the right is refused
// the same way whether or not the action exists on this device.
JsonAnswer desktop_route_without_desktop(const DesktopRouteCall& call, HostContext&) {
    // The method is compared without regard to case, the path exactly. GET on the update path
    // leaves before the loopback check, so a remote caller gets 404 for it but 403 for a POST to
    // the same path.
    const std::string method = to_lower_ascii(call.method);
    if (method == "get" && call.path == "/agent/host/update") return plain_error(404, "no such endpoint");
    if (!call.loopback) return plain_error(403, "loopback only");
    if (method != "post") return plain_error(404, "no such endpoint");
    if (call.path == "/agent/cli/choice" && !call.may_change_cli_setup) {
        log_info("agent host: a change to this Mac's CLI setup refused (not the owner or a write member)");
        return {403, agent_error_json("AGENT-READ-ONLY",
                                      "only this Mac's own account (on an unattended Mac also a company member "
                                      "with write access to it) may change its CLI setup")};
    }
    if (call.path == "/agent/cli/run" && !call.may_call_ai_tool) {
        log_info("agent host: a headless CLI call refused (no access to this device)");
        return {403, agent_error_json("AGENT-READ-ONLY", "only an account with access to this Mac may ask its AI tool")};
    }
    return plain_error(404, "no such endpoint");
}

TicketResult ticket_as_any_credential(const TicketCall& call, HostContext& context) {
    // Without a gate nobody can be judged, so the outcome is "unavailable" and not a refusal of
    // this caller.
    if (!context.gate) return AdmissionOutcome<CallerRole>(AdmissionUnavailable{"no device gate"});
    return admit_agentic_caller(call.credential, *context.gate, context.work_stop.get_token());
}

FileAnswer trash_of_the_file_api(const TrashCall& call) {
    return run_account_file_operation(call.description, call.account, "POST", "delete", call.query, call.body);
}

}  // namespace

std::string json_answer_text(const JsonAnswer& answer) {
    if (!answer.pieces) return to_wire_json(answer.body);
    std::string text;
    // The text is not cleared between calls, so the windows of 65536 add up to the whole body. The
    // loop ends at the first call that returns false.
    const BodyPieces pieces = answer.pieces();
    while (pieces(text, 65536)) {
    }
    return text;
}

Json json_answer_value(const JsonAnswer& answer) {
    if (!answer.pieces) return answer.body;
    auto value = parse_json(json_answer_text(answer));
    // A text that does not parse gives a default Json, not an error.
    return value ? std::move(*value) : Json();
}

RouteNeighbours default_route_neighbours() {
    RouteNeighbours ops;
    ops.attach_session = refuse_unknown_session;
    ops.route_session_request = [](const SessionRouteCall&, HostContext&) { return no_such_endpoint(); };
    ops.serve_automation_request = [](const AutomationCall&, HostContext&) -> AutomationAnswer {
        return no_such_endpoint();
    };
    ops.handle_desktop_route = desktop_route_without_desktop;
    ops.handle_identity_call = [](const IdentityCall&, HostContext&) {
        return IdentityAnswer{404, Json{{"error", "no such endpoint"}}, false};
    };
    ops.note_other_account_asked = [] {};
    ops.check_agent_ticket = ticket_as_any_credential;
    ops.move_to_trash = trash_of_the_file_api;
    return ops;
}

RouteNeighbours with_default_neighbours(RouteNeighbours given) {
    RouteNeighbours least = default_route_neighbours();
    // A binding that was given wins, and its default is dropped. A new operation in
    // RouteNeighbours needs its own line here, or it stays empty and calling it throws
    // std::bad_function_call.
    if (!given.attach_session) given.attach_session = std::move(least.attach_session);
    if (!given.route_session_request) given.route_session_request = std::move(least.route_session_request);
    if (!given.serve_automation_request) given.serve_automation_request = std::move(least.serve_automation_request);
    if (!given.handle_desktop_route) given.handle_desktop_route = std::move(least.handle_desktop_route);
    if (!given.handle_identity_call) given.handle_identity_call = std::move(least.handle_identity_call);
    if (!given.note_other_account_asked) given.note_other_account_asked = std::move(least.note_other_account_asked);
    if (!given.check_agent_ticket) given.check_agent_ticket = std::move(least.check_agent_ticket);
    if (!given.move_to_trash) given.move_to_trash = std::move(least.move_to_trash);
    return given;
}

}  // namespace telvoro
