#pragma once
// The probation of an installed update: counted at every start, watched every
// cycle until the connection becomes active, judged bad after three crashes or
// ten minutes without the active state (up to a day offline with the network
// down not counted).

#include <cstdint>
#include <optional>
#include <string>

#include "update/update_state.h"

namespace telvoro {

inline constexpr std::uint32_t kCrashesBeforeRollback = 3;
inline constexpr std::uint64_t kProbationSeconds = 600;

struct ProbationVerdict {
    enum class Kind { Nothing, OnProbation, Confirmed, Bad };
    Kind kind = Kind::Nothing;
    std::string reason;  // Bad
};

// At start, before the worker threads: a trial of another version is dropped;
// a trial of this version counts the start (and the crash of the start before,
// when that never reached the active state).
ProbationVerdict judge_trial_at_start(UpdateState& state, std::string_view own_version, std::uint64_t now);

// The connection state as probation sees it.
struct ProbationView {
    bool active = false;
    bool network_down = false;  // offline with the reason network_down
    std::string text;           // the state as the run loop prints it
};

// Once a cycle while a trial exists; `changed` is set when the pause fields moved.
ProbationVerdict judge_trial_running(UpdateState& state, const ProbationView& view, std::uint64_t now,
                                     bool& changed);

}  // namespace telvoro
