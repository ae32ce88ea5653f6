#pragma once
// Bounded waits on a forked child of ours: the report of its start, and its
// end once it has been killed. A child that runs as a home's owner can be
// stopped by that home's user at any moment, before its exec too, so no wait
// on one is open-ended.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <stop_token>
#include <string_view>

#include "base/error.h"

namespace telvoro::platform {

// How long a forked child has to exec (or to report why it cannot) before it
// is taken for stopped, killed with its group and reaped.
inline constexpr std::chrono::milliseconds kChildStartLimit{5000};
// How long a child sent SIGKILL is waited for. SIGKILL ends a stopped
// process too: only one held in the kernel outlasts it.
inline constexpr std::chrono::milliseconds kKilledChildLimit{2000};

// Waits at most `limit` for our child `pid` to end, and reaps it: its wait
// status, none while it still runs, or the system's error.
Result<std::optional<int>> reap_within(pid_t pid, std::chrono::milliseconds limit);

// SIGKILL to our child and to the group it leads, if it leads one, then
// reaps it within kKilledChildLimit: its wait status, or none when it has not
// ended by then.
Result<std::optional<int>> kill_and_reap(pid_t pid);

struct StartWait {
    std::string_view program;  // named in the error
    std::chrono::milliseconds limit = kChildStartLimit;
    std::stop_token stop;
};

// Reads the start report a child forked as `pid` writes to its end of a
// close-on-exec pipe when a step before its exec fails. False once it has
// exec'ed (the pipe closed with no report); true with `report` filled when it
// failed, and it is reaped. A child that has done neither by the limit, or
// when the stop comes first, is killed with its group and reaped, and the
// start fails: "<program> did not start: ..." with ETIMEDOUT, or ECANCELED.
Result<bool> await_start_report(int report_fd, pid_t pid, std::span<std::byte> report, const StartWait& wait);

}  // namespace telvoro::platform
