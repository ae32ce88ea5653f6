/*
 * Talks to systemd through two functions looked up at run time in its shared library. The lookup
 * runs once, on first use, and both the notice sender and the watchdog query read its cached
 * result. In builds for other systems the same entry points give fixed answers: nobody listens,
 * notices fail and there is no watchdog.
 */
#include "platform/service_manager.h"

#include <cstdlib>

#ifdef __linux__
#include <dlfcn.h>
#include <systemd/sd-daemon.h>
#endif

namespace telvoro::platform {

namespace {

constexpr const char* kUnloadable = "libsystemd.so.0 could not be loaded";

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
        // The handle is never closed, because the cached pointers lead into the library until the
        // process ends.
        void* library = ::dlopen("libsystemd.so.0", RTLD_NOW | RTLD_LOCAL);
        if (library != nullptr) {
            found.notify = reinterpret_cast<decltype(&sd_notify)>(::dlsym(library, "sd_notify"));
            found.watchdog_enabled =
                reinterpret_cast<decltype(&sd_watchdog_enabled)>(::dlsym(library, "sd_watchdog_enabled"));
        }
        // Both or neither: one missing symbol empties the whole table, so a half-usable library
        // counts as not loaded.
        if (found.notify == nullptr || found.watchdog_enabled == nullptr) found = {};
        return found;
    }();
    return calls;
}
#endif

}  // namespace

bool service_manager_listens() {
#ifdef __linux__
    const char* socket = std::getenv("NOTIFY_SOCKET");
    return socket != nullptr && *socket != '\0';
#else
    return false;
#endif
}

Status notify_service_manager(const std::string& message) {
#ifdef __linux__
    if (!systemd_calls().notify) return fail(kUnloadable);
    (void)systemd_calls().notify(0, message.c_str());
    return {};
#else
    (void)message;
    return fail(kUnloadable);
#endif
}

std::optional<std::uint64_t> service_watchdog_usec() {
#ifdef __linux__
    std::uint64_t usec = 0;
    // sd_watchdog_enabled gives 0 when no watchdog is set and a negative number on error; both
    // become nullopt. Its first argument, 0, leaves the environment as it is, so asking again
    // works.
    if (!systemd_calls().watchdog_enabled || systemd_calls().watchdog_enabled(0, &usec) <= 0) return std::nullopt;
    return usec;
#else
    return std::nullopt;
#endif
}

}  // namespace telvoro::platform
