#pragma once
// What the run loop tells a service manager: readiness, the connection state,
// watchdog pings and the stop. `run` is given a notifier that says nothing;
// `service` one that speaks to the service manager when there is one.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace telvoro {

class ServiceNotifier {
public:
    virtual ~ServiceNotifier() = default;
    // Once, after the initial state has been logged; `state` is its text.
    virtual void ready(std::string_view state) = 0;
    // After every transition, with the new state's text.
    virtual void status(std::string_view state) = 0;
    // When a ping is due and no loop has stalled.
    virtual void watchdog_ping() = 0;
    // Once, after the main cycle ended and the bridge thread was joined.
    virtual void stopping() = 0;
    // How often the watchdog wants a ping, or none when nobody watches.
    virtual std::optional<std::chrono::seconds> watchdog_interval() = 0;
};

// Says nothing; used by `run`.
class SilentServiceNotifier final : public ServiceNotifier {
public:
    void ready(std::string_view) override {}
    void status(std::string_view) override {}
    void watchdog_ping() override {}
    void stopping() override {}
    std::optional<std::chrono::seconds> watchdog_interval() override { return std::nullopt; }
};

// The systemd notify protocol, spoken only when NOTIFY_SOCKET is set; used by
// `service`.
class SystemdServiceNotifier final : public ServiceNotifier {
public:
    SystemdServiceNotifier();
    void ready(std::string_view state) override;
    void status(std::string_view state) override;
    void watchdog_ping() override;
    void stopping() override;
    std::optional<std::chrono::seconds> watchdog_interval() override;

private:
    void notify(const std::string& message);

    bool enabled_ = false;
    std::atomic<bool> warned_{false};
};

// The watchdog's ping period for a WATCHDOG_USEC value: half of it, at least 1 s.
std::chrono::seconds watchdog_ping_period(std::uint64_t watchdog_usec);

std::unique_ptr<ServiceNotifier> make_service_notifier(bool as_service);

}  // namespace telvoro
