/*
 * Keeps two kinds of stop: a process-wide flag paired with an eventfd, and a per-thread chain of
 * scopes over stop sources. A signal or request_stop stores the flag first and then writes to the
 * descriptor. The descriptor is made on first use and the same one is returned afterwards.
 */
#include "base/stop_flag.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>

namespace telvoro {

namespace {

// A lock-free atomic is the only kind a signal handler may touch.
static_assert(std::atomic<bool>::is_always_lock_free);
static_assert(std::atomic<int>::is_always_lock_free);
std::atomic<bool> g_stop{false};
std::atomic<int> g_wake{-1};

// Made once, before a handler can need it; it lives as long as the process.
int wake_descriptor() {
    static const int fd = [] {
        const int made = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        g_wake.store(made);
        return made;
    }();
    return fd;
}

// Runs inside the signal handler, so it takes the descriptor from the atomic instead of calling
// wake_descriptor, whose first call runs a guarded static initialiser.
void ring() {
    const int fd = g_wake.load(std::memory_order_relaxed);
    if (fd < 0) return;
    // The write may change errno, which the interrupted code could be about to read.
    const int saved = errno;
    const std::uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
    errno = saved;
}

}  // namespace

extern "C" void on_stop_signal(int /*signal_number*/) {
    g_stop.store(true, std::memory_order_relaxed);
    ring();
}

// The descriptor is made before the handlers go in; otherwise an early signal would find -1 and
// wake nobody.
Status install_stop_signal_handlers() {
    (void)wake_descriptor();
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    // Restart interrupted system calls: waits watch the descriptor instead.
    action.sa_flags = SA_RESTART;
    for (int sig : {SIGTERM, SIGINT}) {
        if (sigaction(sig, &action, nullptr) != 0) {
            return std::unexpected(Error::from_errno(errno, "signal handler"));
        }
    }
    return {};
}

bool stop_requested() { return g_stop.load(std::memory_order_relaxed); }

void request_stop() {
    (void)wake_descriptor();
    g_stop.store(true, std::memory_order_relaxed);
    ring();
}

void reset_stop_flag() {
    const int fd = wake_descriptor();
    g_stop.store(false, std::memory_order_relaxed);
    // One read sets an eventfd's whole count back to zero, however many rings came before; with
    // none it returns at once, being non-blocking.
    std::uint64_t count = 0;
    if (fd >= 0) (void)!::read(fd, &count, sizeof count);
}

int stop_wake_fd() { return wake_descriptor(); }

namespace {

thread_local const WorkStopScope* t_work_stop = nullptr;

}  // namespace

WorkStopScope::WorkStopScope(const std::stop_source& pool, const std::stop_source& work) noexcept
    : pool_(pool), work_(work), outer_(t_work_stop) {
    t_work_stop = this;
}

WorkStopScope::~WorkStopScope() {
    // Puts the enclosing scope back, so scopes must end in reverse order, on the thread that made
    // them.
    t_work_stop = outer_;
}

bool work_stop_requested() noexcept {
    // Only the innermost scope is asked.
    const WorkStopScope* scope = t_work_stop;
    return scope && (scope->pool_.stop_requested() || scope->work_.stop_requested());
}

}  // namespace telvoro
