#include "base/stop_flag.h"

#include <atomic>
#include <cerrno>
#include <csignal>

namespace telvoro {

namespace {

// A lock-free atomic is the only kind a signal handler may touch.
static_assert(std::atomic<bool>::is_always_lock_free);
std::atomic<bool> g_stop{false};

}  // namespace

extern "C" void on_stop_signal(int /*signal_number*/) {
    g_stop.store(true, std::memory_order_relaxed);
}

Status install_stop_signal_handlers() {
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    // Restart interrupted system calls: the flag is polled, nobody needs EINTR.
    action.sa_flags = SA_RESTART;
    for (int sig : {SIGTERM, SIGINT}) {
        if (sigaction(sig, &action, nullptr) != 0) {
            return std::unexpected(Error::from_errno(errno, "signal handler"));
        }
    }
    return {};
}

bool stop_requested() { return g_stop.load(std::memory_order_relaxed); }

void request_stop() { g_stop.store(true, std::memory_order_relaxed); }

void reset_stop_flag() { g_stop.store(false, std::memory_order_relaxed); }

}  // namespace telvoro
