/*
 * Turns the run loop's state changes into newline-separated notify messages for systemd.
 * Readiness, status, pings and the stop all pass through notify(), which sends nothing unless the
 * constructor found a service manager listening. The factory chooses between this notifier and the
 * silent one.
 */
#include "app/service_notifier.h"

#include <string>

#include <fmt/format.h>

#include "core/log.h"
#include "platform/service_manager.h"

namespace telvoro {

namespace {

// Texts from the state machine carry no line breaks, but a notify message is
// line-based: keep the status on one line whatever it holds.
std::string one_line(std::string_view text) {
    std::string line(text);
    for (char& c : line) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    return line;
}

}  // namespace

std::chrono::seconds watchdog_ping_period(std::uint64_t watchdog_usec) {
    // Whole seconds only: 30'000'000 gives 15 s and 3'000'000 gives 1 s, while 1'000'000 gives 0
    // and is raised to 1 s so that the period is never zero.
    const std::uint64_t half = watchdog_usec / 2 / 1'000'000;
    return std::chrono::seconds(half == 0 ? 1 : static_cast<std::chrono::seconds::rep>(half));
}

SystemdServiceNotifier::SystemdServiceNotifier() : enabled_(platform::service_manager_listens()) {}

void SystemdServiceNotifier::notify(const std::string& message) {
    if (!enabled_) return;
    // The flag is touched only after a failed send, so the first failure is logged and later ones
    // stay quiet, while sending is still tried each time.
    if (const Status sent = platform::notify_service_manager(message); !sent && !warned_.exchange(true)) {
        log_warn("service manager: {}; it is not notified", sent.error().message);
    }
}

void SystemdServiceNotifier::ready(std::string_view state) {
    notify(fmt::format("READY=1\nSTATUS={}", one_line(state)));
}

void SystemdServiceNotifier::status(std::string_view state) {
    notify(fmt::format("STATUS={}", one_line(state)));
}

void SystemdServiceNotifier::watchdog_ping() { notify("WATCHDOG=1"); }

void SystemdServiceNotifier::stopping() { notify("STOPPING=1"); }

std::optional<std::chrono::seconds> SystemdServiceNotifier::watchdog_interval() {
    if (!enabled_) return std::nullopt;
    const auto usec = platform::service_watchdog_usec();
    if (!usec) return std::nullopt;
    return watchdog_ping_period(*usec);
}

std::unique_ptr<ServiceNotifier> make_service_notifier(bool as_service) {
    if (as_service) return std::make_unique<SystemdServiceNotifier>();
    return std::make_unique<SilentServiceNotifier>();
}

}  // namespace telvoro
