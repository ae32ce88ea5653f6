#pragma once
// How the bridge reaches the rest of the agent: the configuration reloader it
// calls before every attempt, the event handler whose operations carry out
// what the service pushes, and what each pushed-request task is given.

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "base/clock.h"
#include "core/bridge_refusal.h"
#include "core/layout.h"
#include "core/loop_message.h"
#include "service/bridge_types.h"
#include "service/protocol.h"

namespace telvoro {

// Why the bridge cannot make an attempt now.
struct ReloadError {
    enum class Kind { Identity, Config, V1Bridge };
    Kind kind = Kind::Config;
    std::string text;  // empty for V1Bridge

    bool operator==(const ReloadError&) const = default;
};

// `Identity("...")`, `Config("...")` or `V1Bridge`.
std::string reload_error_debug(const ReloadError& error);

class ConfigReloader {
public:
    virtual ~ConfigReloader() = default;
    // Reads the identity and configuration afresh; never cached.
    virtual std::expected<BridgeContext, ReloadError> reload_device_context() = 0;
};

// Reads the install's identity folder and properties file.
class FileConfigReloader final : public ConfigReloader {
public:
    explicit FileConfigReloader(InstallLayout layout);
    std::expected<BridgeContext, ReloadError> reload_device_context() override;

private:
    InstallLayout layout_;
};

// The host name as the system reports it (at most 256 bytes, trimmed); empty
// when the system call fails.
std::string system_host_name();

// ---- what pushed-request tasks hand to the session ----

// A finished text to send (wakeResult, helloAck), or a refusal that ends the session.
using OutgoingItem = std::variant<std::string, BridgeRefusal>;

// Unbounded, thread-safe; the session is its only reader. Once the session has
// ended it is closed and whatever is handed over is dropped.
class OutgoingQueue {
public:
    // `wake` is called (outside the lock) after each item queued.
    explicit OutgoingQueue(std::function<void()> wake = {});

    // False when the queue is closed and the item was dropped.
    bool send(OutgoingItem item);
    // The oldest item, or none when empty or closed.
    std::optional<OutgoingItem> take();
    void close();
    [[nodiscard]] bool closed() const;

private:
    mutable std::mutex mutex_;
    std::deque<OutgoingItem> items_;
    std::function<void()> wake_;
    bool closed_ = false;
};

class BridgeEventHandler;

// What every task started from the session receives (a copy each).
struct TaskContext {
    BridgeLink link;
    BridgeContext context;
    BridgeSession session;
    std::shared_ptr<BridgeEventHandler> handler;
    std::shared_ptr<OutgoingQueue> outgoing;
};

// Success with an optional code text, or a failure text for the requester.
using WakeAnswer = std::expected<std::optional<std::string>, std::string>;

enum class LumoLinkCause : std::uint8_t { Pushed = 0, Welcomed = 1, Periodic = 2 };

// Implemented outside the bridge; every operation runs on the bridge's blocking
// pool and may block.
class BridgeEventHandler {
public:
    virtual ~BridgeEventHandler() = default;
    virtual CapabilitySnapshot capability_snapshot() = 0;
    virtual bool probe_local_port(std::uint16_t port) = 0;
    virtual WakeAnswer carry_out_wake(const Wake& wake, const TaskContext& task) = 0;
    virtual bool start_lumoout(const LumoOutRequest& request, const TaskContext& task) = 0;
    virtual void lumolink_changed(LumoLinkCause cause, const BridgeContext& context,
                                  const BridgeSession& session) = 0;
    virtual WakeAnswer start_join_wake(const Wake& wake, const TaskContext& task) = 0;
    virtual bool on_join_withdrawn(const std::string& request_id) = 0;
    virtual void control_automation(const AutomationControl& control) = 0;
};

// True when a TCP connection to the port on 127.0.0.1, or else on [::1], succeeds.
bool probe_loopback_port(std::uint16_t port);

// What the local host publishes about the agent CLI: none when the host is down
// or does not offer it.
struct AgentCliOffer {
    std::uint16_t port = 0;
    std::uint64_t held_sessions = 0;
};
using AgentCliSource = std::function<std::optional<AgentCliOffer>()>;

// What the device's handler is made of: what it offers, and one operation for
// each push the bridge cannot answer alone. An empty operation declines its
// push (a wake with the wake's failure text, a Lumo-out and a withdrawal with
// false; a Lumo Link change and an automation message are dropped).
struct DeviceEventOperations {
    AgentCliSource agent_cli;
    std::function<bool(std::uint16_t)> probe = probe_loopback_port;
    const Clock* clock = nullptr;  // the real clock when none
    // Makes sure the virtual-IP daemon runs and is bridge connected, for a
    // screen, port or virtual-IP wake: none when it is, else why not.
    std::function<std::optional<std::string>()> prepare_vipd;
    std::function<bool()> lumo_out_available;
    std::function<bool(const LumoOutRequest&, const TaskContext&)> start_lumoout;
    std::function<void(LumoLinkCause, const BridgeContext&, const BridgeSession&)> lumolink_changed;
    // None when no join can be made now: the wake is declined as one this
    // device cannot start.
    std::function<std::optional<WakeAnswer>(const Wake&, const TaskContext&)> start_join_wake;
    std::function<bool(const std::string&)> on_join_withdrawn;
    std::function<void(const AutomationControl&)> control_automation;
};

// The device's one handler: it offers the agent CLI, the screen and Lumo-outs,
// carries out wakes by kind and hands every other push to its operation.
class DeviceEventHandler final : public BridgeEventHandler {
public:
    explicit DeviceEventHandler(DeviceEventOperations operations);

    CapabilitySnapshot capability_snapshot() override;
    bool probe_local_port(std::uint16_t port) override;
    WakeAnswer carry_out_wake(const Wake& wake, const TaskContext& task) override;
    bool start_lumoout(const LumoOutRequest& request, const TaskContext& task) override;
    void lumolink_changed(LumoLinkCause cause, const BridgeContext& context, const BridgeSession& session) override;
    WakeAnswer start_join_wake(const Wake& wake, const TaskContext& task) override;
    bool on_join_withdrawn(const std::string& request_id) override;
    void control_automation(const AutomationControl& control) override;

private:
    // Empty on success, else the failure's text.
    std::optional<std::string> prepare_vipd();

    DeviceEventOperations ops_;
    const Clock& clock_;
    std::mutex cache_mutex_;  // held across the screen probe
    std::optional<MonoTime> probed_at_;
    bool screen_ = false;
    bool lumo_out_ = false;
};

}  // namespace telvoro
