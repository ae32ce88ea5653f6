#pragma once
// The holder of one held session: keeps the tool in a pseudo-terminal, serves
// its clients over the session socket and keeps its record, until the tool has
// ended and nobody needs the session any more.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string_view>

#include "base/clock.h"
#include "sessions/hold_spec.h"

namespace telvoro {

struct SpawnOptions;

// The environment `session-hold` is started with. For a home's owner none of
// the agent's: the tool's own comes in the hold request, and HOME, USER and LOGNAME
// come with the owner's identity. For the agent's own user, the agent's, less
// what would tie the holder, which outlives it, to its service manager.
void set_holder_environment(SpawnOptions& options, const std::optional<HomeOwner>& owner);

// Receives the holder's one start answer (a compact JSON object, no newline).
using HolderAnswer = std::function<void(std::string_view line)>;

struct HolderSettings {
    std::filesystem::path home;  // for the default sessions folder
    // Where the socket goes when "<dir>/<hid>.sock" is too long for a socket.
    std::filesystem::path fallback_socket_dir;
    // For a holder on a thread of the agent: once stopped, it kills the tool
    // and leaves as soon as the tool has gone.
    std::stop_token stop;
    // The time of the holder's timers (the linger rule, the record's writes,
    // the kill after a hang-up, the redraw nudge, the clients' time limits).
    std::shared_ptr<const telvoro::Clock> clock = shared_real_clock();
};

// Runs the holder to its end: 1 when it failed before the tool started (the
// answer then carries "error"), 0 after a normal end.
int hold_session(const HoldSpec& hold_request, const HolderSettings& settings, const HolderAnswer& answer);

}  // namespace telvoro
