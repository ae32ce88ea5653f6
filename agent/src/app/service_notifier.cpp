#include "app/service_notifier.h"

#include <cstdlib>
#include <string>

#include <fmt/format.h>

#ifdef __linux__
#include <dlfcn.h>
#include <systemd/sd-daemon.h>

#include "core/log.h"
#endif

namespace telvoro {

namespace {

#ifdef __linux__
// libsystemd, opened the first time the service manager is told something,
// so that the commands that never tell it do not load it and its libraries.
struct SystemdCalls {
    decltype(&sd_notify) notify = nullptr;
    decltype(&sd_watchdog_enabled) watchdog_enabled = nullptr;
};

const SystemdCalls& systemd_calls() {
    static const SystemdCalls calls = [] {
        SystemdCalls found;
        void* library = ::dlopen("libsystemd.so.0", RTLD_NOW | RTLD_LOCAL);
        if (library != nullptr) {
            found.notify = reinterpret_cast<decltype(&sd_notify)>(::dlsym(library, "sd_notify"));
            found.watchdog_enabled =
                reinterpret_cast<decltype(&sd_watchdog_enabled)>(::dlsym(library, "sd_watchdog_enabled"));
        }
        if (found.notify == nullptr || found.watchdog_enabled == nullptr) {
            log_warn("service manager: libsystemd.so.0 could not be loaded; it is not notified");
            found = {};
        }
        return found;
    }();
    return calls;
}
#endif

void notify(bool enabled, const std::string& message) {
#ifdef __linux__
    // Failures are the service manager's to notice (a missed ping restarts us).
    if (enabled && systemd_calls().notify) (void)systemd_calls().notify(0, message.c_str());
#else
    (void)enabled;
    (void)message;
#endif
}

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
    const std::uint64_t half = watchdog_usec / 2 / 1'000'000;
    return std::chrono::seconds(half == 0 ? 1 : static_cast<std::chrono::seconds::rep>(half));
}

SystemdServiceNotifier::SystemdServiceNotifier() {
#ifdef __linux__
    const char* socket = std::getenv("NOTIFY_SOCKET");
    enabled_ = socket != nullptr && *socket != '\0';
#endif
}

void SystemdServiceNotifier::ready(std::string_view state) {
    notify(enabled_, fmt::format("READY=1\nSTATUS={}", one_line(state)));
}

void SystemdServiceNotifier::status(std::string_view state) {
    notify(enabled_, fmt::format("STATUS={}", one_line(state)));
}

void SystemdServiceNotifier::watchdog_ping() { notify(enabled_, "WATCHDOG=1"); }

void SystemdServiceNotifier::stopping() { notify(enabled_, "STOPPING=1"); }

std::optional<std::chrono::seconds> SystemdServiceNotifier::watchdog_interval() {
#ifdef __linux__
    if (!enabled_) return std::nullopt;
    std::uint64_t usec = 0;
    if (!systemd_calls().watchdog_enabled || systemd_calls().watchdog_enabled(0, &usec) <= 0) return std::nullopt;
    return watchdog_ping_period(usec);
#else
    return std::nullopt;
#endif
}

std::unique_ptr<ServiceNotifier> make_service_notifier(bool as_service) {
    if (as_service) return std::make_unique<SystemdServiceNotifier>();
    return std::make_unique<SilentServiceNotifier>();
}

}  // namespace telvoro
