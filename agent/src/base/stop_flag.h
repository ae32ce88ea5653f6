#pragma once
// The process-wide stop flag: SIGTERM and SIGINT only set it and ring its
// descriptor, so a wait that watches the descriptor ends at once; the run
// loop reads the flag at the top of every cycle.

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

}  // namespace telvoro
