/*
 * Answers the automation requests of the local host. The handler locks its weak context, then run
 * files branch off to their own path, while other requests become an AutomationRequest with a
 * parsed body and go to the router. The router checks size, access and path in that order, looks
 * up the automation when the route names one, and only then calls the route. Refusals are ApiError
 * values turned into JSON answers.
 */
#include "automation/api/api.h"

#include <algorithm>
#include <variant>

#include <fmt/format.h>

#include "automation/api/api_routes.h"
#include "automation/api/status_routes.h"
#include "automation/context.h"
#include "automation/model/ids.h"
#include "automation/model/store.h"
#include "automation/runs/run_files.h"
#include "automation/runs/run_record.h"
#include "base/clock.h"
#include "base/text.h"
#include "host/wire/answers.h"
#include "sessions/read_log.h"

namespace telvoro {

namespace {

using Route = JsonAnswer (*)(const ApiCall&);

// A null route stands for no such endpoint. has_id tells the router that the path names a stored
// automation, which must be looked up before the route runs.
struct RouteChoice {
    Route route = nullptr;
    bool has_id = false;
};

std::vector<std::string> path_segments(std::string_view path) {
    std::vector<std::string> segments;
    for (const std::string_view part : split(path, '/')) {
        // Empty parts are dropped, so "/agent//automations/" and "/agent/automations" give the
        // same two segments.
        if (!part.empty()) segments.emplace_back(part);
    }
    return segments;
}

ApiError no_bypass() {
    return ApiError{403, "AGENT-NO-BYPASS",
                    "full access, dontAsk and bypassPermissions automations are for the device owner or a company "
                    "admin only"};
}

// Segments after "agent" under "automations".
RouteChoice choose_route(std::string_view method, const std::vector<std::string>& s) {
    const auto is = [&](std::string_view m) { return method == m; };
    // The number of segments picks the shape and the method the route. In
    // "automations/a1/runs/r1/cancel", s[1] is the automation, s[3] the run and s[4] the action.
    switch (s.size()) {
        case 1:
            if (is("GET")) return {list_automations_route, false};
            if (is("POST")) return {create_automation_route, false};
            return {};
        case 2:
            // Tested for POST alone: under GET, PUT or DELETE the word "import" is taken as an
            // automation's id.
            if (is("POST") && s[1] == "import") return {import_automation_route, false};
            if (is("GET")) return {read_automation_route, true};
            if (is("PUT")) return {update_automation_route, true};
            if (is("DELETE")) return {delete_automation_route, true};
            return {};
        case 3:
            if (is("GET") && s[2] == "runs") return {list_runs_route, true};
            if (is("POST") && s[2] == "run") return {start_run_route, true};
            if (is("GET") && s[2] == "messages") return {list_messages_route, true};
            if (is("POST") && s[2] == "messages") return {store_message_route, true};
            if (is("GET") && s[2] == "secrets") return {secret_names_route, true};
            if (is("PUT") && s[2] == "secrets") return {put_secrets_route, true};
            if (is("GET") && s[2] == "export") return {export_automation_route, true};
            return {};
        case 4:
            if (is("GET") && s[2] == "runs") return {read_run_route, true};
            return {};
        case 5:
            if (is("POST") && s[2] == "runs" && s[4] == "cancel") return {cancel_run_route, true};
            return {};
        default: return {};
    }
}

bool is_run_file_request(const AutomationCall& call, const std::vector<std::string>& s) {
    // These segments still start with "agent", so the indices are one higher than in choose_route:
    // in "/agent/automations/a1/runs/r1/file" the automation is s[2] and the run s[4].
    return call.method == "GET" && s.size() == 6 && s[0] == "agent" && s[1] == "automations" && s[3] == "runs" &&
           s[5] == "file";
}

// The read buffer and the text made of it, whose replaced bytes take three.
constexpr std::size_t kRunFileMemory = 4 * kMaxRunFileBytes + 65536;

AutomationFile file_answer(RunFileText text) {
    AutomationFile file;
    file.content_type = std::move(text.content_type);
    file.bytes = std::move(text.text);
    file.truncated = text.truncated;
    return file;
}

AutomationAnswer serve_run_file(AutomationContext& context, const AutomationCall& call,
                                const std::vector<std::string>& s, std::int64_t now) {
    const std::string& id = s[2];
    const std::string& run = s[4];
    // Comes before the run is looked up, so reads of runs that do not exist go to the read log as
    // well.
    log_agentic_read_throttled(context.held->read_log, call.account_id.value_or(""), call.access, "automation run file", run, now);
    const auto path_it = call.query.find("path");
    // The run must have a readable record before its folder is used to open anything.
    if (!read_run_record(context.runs_dir, id, run)) {
        return error_answer(ApiError{404, "AUTOMATION-NOT-FOUND", "no such run on this device"});
    }
    const std::string path = path_it == call.query.end() ? "" : path_it->second;
    const std::filesystem::path folder = run_dir(context.runs_dir, id, run);
    auto opened = open_run_file(folder, path);
    if (const auto* refused = std::get_if<ApiError>(&opened)) return error_answer(*refused);
    auto& file = std::get<OpenedRunFile>(opened);
    // The owner's file is read at once, inside this call.
    if (call.access == CallerAccess::Owner) return file_answer(read_opened_run_file(file));
    // Others' files are read, and held until sent, in their memory turn.
    AutomationFile deferred;
    deferred.memory = kRunFileMemory;
    // The opened file moves into the closure, so refusals of the path were already answered above
    // and the later read works on the file opened then.
    deferred.make = [file = std::move(file)] { return file_answer(read_opened_run_file(file)); };
    return deferred;
}

// An empty body and one that is not JSON both become null, so a route sees a single form of "no
// body".
Json parsed_body(std::string_view raw) {
    if (raw.empty()) return nullptr;
    auto parsed = parse_json(raw);
    return parsed ? std::move(*parsed) : Json(nullptr);
}

}  // namespace

JsonAnswer no_such_endpoint() { return JsonAnswer{404, Json{{"error", "no such endpoint"}}}; }

Json error_body(std::string_view code, std::string_view message) {
    return Json{{"error", std::string(code)}, {"message", std::string(message)}};
}

JsonAnswer error_answer(const ApiError& error) { return JsonAnswer{error.status, error_body(error.code, error.message)}; }

ApiError not_found(std::string_view what) {
    return ApiError{404, "AUTOMATION-NOT-FOUND", fmt::format("no such {} on this device", what)};
}

std::string caller_shown(const ApiCall& call) { return std::string(truncate_utf8(call.request.account, 14)); }

std::expected<Json, ApiError> check_definition(AutomationContext& context, const Json& body, CallerAccess access) {
    auto definition = parse_automation_definition(body, tool_choices(context));
    if (!definition) return definition;
    // Tested on the parsed definition and not on the raw body, so the decision rests on what the
    // caller gets back to store.
    if (wants_full_access(*definition) && access != CallerAccess::Owner) return std::unexpected(no_bypass());
    return definition;
}

JsonAnswer route_automation_api(const std::shared_ptr<AutomationContext>& context, const AutomationRequest& request,
                                std::int64_t now) {
    // Uses the length, not the body: an oversized body has already been replaced by null and would
    // look like an empty one.
    if (request.body_length > kMaxAutomationBodyBytes) {
        return error_answer(ApiError{413, "AGENT-BAD-REQUEST", "the body is larger than 256 KB"});
    }
    std::vector<std::string> segments = path_segments(request.path);
    // Stands before the routing, so it covers both path families, and a read-only caller's POST to
    // an unknown path gets 403, not 404.
    if (request.access == CallerAccess::ReadOnly && request.method != "GET") {
        return error_answer(ApiError{
            403, "AGENT-READ-ONLY",
            "Read-only on this shared device: you can look at its automations, not change or run them."});
    }
    if (segments.size() >= 2 && segments[0] == "agent" && segments[1] == "automation") {
        // Without "agent", the framework routes see "automation" as their first segment.
        segments.erase(segments.begin());
        return route_framework_request(ApiCall{context, request, std::move(segments), now});
    }
    if (segments.size() < 2 || segments[0] != "agent" || segments[1] != "automations") return no_such_endpoint();
    segments.erase(segments.begin());
    const RouteChoice choice = choose_route(request.method, segments);
    if (!choice.route) return no_such_endpoint();
    // The segments move into the call, so the route has to be chosen before this line.
    ApiCall call{context, request, std::move(segments), now};
    if (choice.has_id && request.method == "GET") {
        // Only whether it is there: a look needs no tree of a definition
        // that may be megabytes, outside its caller's memory turn.
        if (!automation_loads(context->automations_dir, call.id())) return error_answer(not_found("automation"));
    } else if (choice.has_id) {
        // The stored definition decides here: a caller below owner may not change, run, cancel or
        // delete an automation that already has full access. check_definition makes the same test
        // for a submitted definition.
        const auto stored = load_automation(context->automations_dir, call.id());
        if (!stored) return error_answer(not_found("automation"));
        if (request.access != CallerAccess::Owner && wants_full_access(*stored)) return error_answer(no_bypass());
    }
    return choice.route(call);
}

AutomationAnswer serve_automation_request(const std::shared_ptr<AutomationContext>& context,
                                          const AutomationCall& call, std::int64_t now) {
    const std::vector<std::string> segments = path_segments(call.path);
    // Goes first because a run file may be answered with a file, while the router below returns
    // JSON only.
    if (is_run_file_request(call, segments)) return serve_run_file(*context, call, segments, now);
    // The length is the larger of the bytes held and the length left unread, so a body that was
    // never read in is still refused: 0 bytes held with 300000 unread counts as 300000 and gives
    // 413.
    AutomationRequest request{
        .method = call.method,
        .path = call.path,
        .query = call.query,
        // Read again from the bytes: a body that is not JSON counts as none.
        .body = call.raw_body.size() > kMaxAutomationBodyBytes ? Json(nullptr) : parsed_body(call.raw_body),
        .body_length = std::max(call.raw_body.size(), call.unread_body_length),
        .account = call.account_id.value_or(""),
        .access = call.access,
    };
    return route_automation_api(context, request, now);
}

std::function<AutomationAnswer(const AutomationCall&, HostContext&)> automation_request_handler(
    std::weak_ptr<AutomationContext> context) {
    return [context = std::move(context)](const AutomationCall& call, HostContext&) -> AutomationAnswer {
        // The lock lasts for the whole request, so the context cannot vanish midway, while the
        // handler itself does not keep it alive between requests.
        const auto held = context.lock();
        if (!held) return JsonAnswer{404, agent_error_json("AGENT-NOT-FOUND", "no such endpoint")};
        return serve_automation_request(held, call, real_clock().now_unix());
    };
}

}  // namespace telvoro
