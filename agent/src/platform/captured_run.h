#pragma once
// Short outside programs (npm, npx, tar, node, the AI tools) run to their end
// or to a time limit, with both outputs collected as text and, when asked,
// every line handed to a sink while the program runs.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "platform/process.h"

namespace telvoro {

// Each stream keeps at most this many bytes before a line is appended.
inline constexpr std::size_t kMaxCapturedStreamBytes = 0xFFFFF;
// How long the output of a program that ended is still collected.
inline constexpr std::chrono::milliseconds kCollectAfterEnd{5000};
// The most a run takes beyond its limit: its start, the kill at the limit and
// the collection of its output.
inline constexpr std::chrono::milliseconds kMostBeyondLimit =
    platform::kChildStartLimit + platform::kKilledChildLimit + kCollectAfterEnd;

struct CapturedRun {
    std::string stdout_text;
    std::string stderr_text;
    std::optional<std::string> error;  // the kind of failure when it could not be started
    bool exited = false;               // ended by exit, not by a signal
    int code = 0;                      // its exit status when `exited`
    bool timed_out = false;            // killed at the limit
    bool stopped = false;              // killed at a stop, or not started because of one
};

// Takes one line without its line ending. May be called from two threads at
// once: the sink does its own locking.
using LineSink = std::shared_ptr<const std::function<void(const std::string& line)>>;

// Runs `command` (program, arguments, environment and working folder as the
// caller set them) with standard input on the null device and in a process
// group of its own. At the limit, and once `stop` is asked for, the whole
// group is killed; after a stop only the output already read is collected.
// The stop also ends the wait for the program's start (see SpawnOptions).
// Never fails: a start failure is reported in `error` (a stop asked for
// before the start is one: "operation canceled").
CapturedRun run_group_by_lines(SpawnOptions command, std::chrono::nanoseconds limit, LineSink sink = nullptr,
                               const std::stop_token& stop = {});

}  // namespace telvoro
