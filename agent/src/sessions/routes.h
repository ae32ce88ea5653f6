#pragma once
// The session routes of the local host: the AI tools found on the device, the
// held sessions (list, output, input, stop, start), and the hand-over of the
// discovered sessions' routes. Each request runs alone on a blocking task.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "host/routes/route_neighbours.h"
#include "sessions/registry.h"

namespace telvoro {

class HostContext;
struct SessionsContext;

// A status and JSON body for every request the router hands over.
JsonAnswer route_session_request(HostContext& host, SessionsContext& held_sessions, const SessionRouteCall& call);

// POST sessions of a caller who may drive: checks the request, makes the
// folder and starts the tool as an agent session.
JsonAnswer start_session_answer(HostContext& host, SessionsContext& held_sessions, const SessionRouteCall& call);

// 1 to 200 bytes, not starting with "-", no control character, no white space.
bool is_plain_session_id(std::string_view id);

// "ReadOnly", "Drive", "Owner".
std::string_view session_access_name(SessionAccess access);


// The folder of a new session made for `name` in "~/telvoro/agentic": the
// name, else the name with 2 to 999 appended; or the refusal to answer.
std::expected<std::filesystem::path, JsonAnswer> make_new_session_folder(const std::filesystem::path& home,
                                                                         std::string_view name);

// A "cwd" of a start request ("~" and "~/..." below `home`) as an existing
// absolute folder, or the refusal to answer.
std::expected<std::filesystem::path, JsonAnswer> resolve_session_cwd(const std::filesystem::path& home,
                                                                     std::string_view given);

}  // namespace telvoro
