#pragma once
// The start request of one held session, read by `session-hold` from its
// standard input, and its reader.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "platform/home_owner.h"

namespace telvoro {

// One environment variable of the tool, as a [name, value] pair.
using EnvPair = std::pair<std::string, std::string>;

// Every member may be missing; the holder applies the defaults and checks the
// values (absolute program and folder).
struct HoldSpec {
    std::optional<std::string> program;
    std::optional<std::vector<std::string>> args;
    std::optional<std::string> cwd;
    std::optional<std::vector<EnvPair>> env;  // the tool's whole environment, in order
    std::optional<std::uint16_t> cols;
    std::optional<std::uint16_t> rows;
    std::optional<std::string> session_id;  // "sessionId"
    std::optional<std::string> cli;
    std::optional<std::string> label;
    std::optional<std::string> origin;
    std::optional<std::string> started_by;  // "startedBy"
    std::optional<bool> bypass;
    std::optional<std::string> claude_session_id;  // "claudeSessionId"
    std::optional<std::string> dir;
    // "runAs": {"uid", "gid", "groups", "home", "user"}: the home's owner the
    // tool runs as; missing: the holder's own identity.
    std::optional<HomeOwner> run_as;
};

// A HoldSpec from JSON text: an object whose known members have their types;
// a member given twice fails, unknown members are ignored, null counts as
// missing. The error names where the text went wrong.
Result<HoldSpec> parse_hold_spec(std::string_view text);

}  // namespace telvoro
