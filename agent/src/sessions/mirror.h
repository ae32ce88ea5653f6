#pragma once
// Starting held sessions and mirroring them: a holder is asked to start the
// tool, then the agent attaches to it as a watching client whose thread
// copies the holder's output, size and exit into the session's record.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/thread_set.h"
#include "sessions/frames.h"
#include "sessions/hold_spec.h"
#include "sessions/registry.h"

namespace telvoro {

// How long a holder may take to say it is ready.
inline constexpr std::chrono::seconds kHolderStartLimit{10};
// How long the mirror waits for the holder's answer to its attach.
inline constexpr std::chrono::seconds kMirrorAnswerLimit{5};

struct HoldRequest {
    std::string session_id;
    std::string cli;
    std::string program;
    std::vector<std::string> args;
    std::string cwd;
    std::string label;
    std::vector<EnvPair> env;  // the tool's whole environment, in order
    std::string started_by;
    std::string origin;
    std::filesystem::path dir;  // the sessions folder
    std::optional<std::string> claude_session_id;
    // The program run as `session-hold`; none: the holder runs on a thread here.
    std::optional<std::filesystem::path> holder_executable;
    bool bypass = false;
    // The home's owner the holder and its tool run as; none: the agent's own
    // identity. The sessions folder is then reached beneath the owner's home.
    std::optional<HomeOwner> run_as;
    // How long the holder may take to answer (tests shorten it).
    std::chrono::milliseconds start_limit = kHolderStartLimit;
    // Ends the wait for the holder (and a holder process that has not
    // answered yet, with its group) when the caller's answer cannot go out.
    std::stop_token stop;
};

// The start request as the holder reads it: compact, keys sorted, 80 by 24.
std::string hold_spec_text(const HoldRequest& request);

// Starts the holder and mirrors it; the record runs and is not registered yet.
// `threads` owns the mirror.
Result<HeldSessionRef> start_held_session(const HoldRequest& request, ThreadSet& threads);
// The holder's start answer (its first line): the hid, or the error it names.
Result<std::string> read_holder_answer(std::string_view output);

// Attaches to the holder of `meta` and starts the "agent-mirror" thread in
// `threads`; `stop` ends the wait for the holder's answer to the attach.
Result<HeldSessionRef> mirror_held_session(const Meta& meta, const SessionsFolder& dir, ThreadSet& threads,
                                           const std::stop_token& stop = {});
// What a mirrored session keeps of its output, and whether it is taken from
// a record rather than started here.
struct MirrorKeep {
    std::uint64_t kept_bytes = kMaxRecentBytes;
    bool adopted = false;
};
// How long the holders asked together may take to answer, all of them.
struct MirrorWait {
    std::chrono::milliseconds limit = kMirrorAnswerLimit;
    std::stop_token stop;
    const Clock& clock = real_clock();
    // Decides, before its mirror runs, what each holder that answered keeps
    // (by its index in the records asked), from its socket's listener as the
    // kernel names it; none leaves that holder unmirrored with the error
    // ENOSPC. Unset, every one keeps the defaults.
    std::function<std::optional<MirrorKeep>(std::size_t index, pid_t listener)> keep = {};
};
// The same for many records at once: every holder is asked before any answer
// is waited on, and all answers are waited on together until `wait.limit`
// (or the stop), so the whole costs one wait however many holders there are
// and whatever each does. In the order of `metas`.
std::vector<Result<HeldSessionRef>> mirror_held_sessions(std::span<const Meta> metas, const SessionsFolder& dir,
                                                         ThreadSet& threads, const MirrorWait& wait);
// The mirror thread's body: until the holder's stream ends, or until `stop`,
// which leaves the record as it is (the holder and its session go on).
void pump_held_session_frames(SessionConnection& connection, HeldSession& session, std::stop_token stop);

}  // namespace telvoro
