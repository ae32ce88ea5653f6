#pragma once
// The process-wide stop flag: SIGTERM and SIGINT only set it and ring its
// descriptor, so a wait that watches the descriptor ends at once; the run
// loop reads the flag at the top of every cycle.

#include <stop_token>

#include "base/error.h"

namespace telvoro {

// The signal handler: sets the flag and rings the descriptor, nothing else
// (async-signal-safe).
extern "C" void on_stop_signal(int signal_number);

// Installs on_stop_signal for SIGTERM and SIGINT.
Status install_stop_signal_handlers();

[[nodiscard]] bool stop_requested();
// Sets the flag from ordinary code (the same as a signal would).
void request_stop();
// Clears the flag; for a fresh start and for tests.
void reset_stop_flag();

// Readable while the flag is set; -1 when no descriptor could be made (a
// waiter then cannot be woken and must look at the flag itself).
[[nodiscard]] int stop_wake_fd();

// Whether the work the calling thread does for someone else (a job of a
// blocking pool) is to end now: its pool stops, or its caller's work was
// ended. A long walk or an answer made there looks at it as it goes; on a
// thread running no such work it is never set.
[[nodiscard]] bool work_stop_requested() noexcept;

// Whether a walk or answer given `stop` is to end now: at that stop, or
// when its pool job is told to end (see work_stop_requested).
[[nodiscard]] inline bool work_ended(const std::stop_token& stop) noexcept {
    return stop.stop_requested() || work_stop_requested();
}

// Sets what work_stop_requested answers on this thread while it lives: the
// two sources (either may have no stop state) must outlive it. Scopes nest.
class WorkStopScope {
public:
    WorkStopScope(const std::stop_source& pool, const std::stop_source& work) noexcept;
    ~WorkStopScope();
    WorkStopScope(const WorkStopScope&) = delete;
    WorkStopScope& operator=(const WorkStopScope&) = delete;

private:
    friend bool work_stop_requested() noexcept;
    const std::stop_source& pool_;
    const std::stop_source& work_;
    const WorkStopScope* outer_;
};

}  // namespace telvoro
