#pragma once
// The whoami responder: GET /agent/whoami on 127.0.0.1:1176 tells programs on
// this machine which kind of agent runs here and for which device, without
// credentials. A plain thread of its own, so it answers even while the rest of
// the agent is busy; it sleeps until a connection or a stop wakes it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/clock.h"
#include "base/error.h"

namespace telvoro {

inline constexpr std::uint16_t kWhoamiPort = 1176;

// The device id cell shared between the responder and its owner; none until
// known. Read and written through the functions below.
struct WhoamiDeviceId {
    mutable std::mutex mutex;
    std::optional<std::string> value;
};

struct WhoamiSettings {
    std::uint16_t port = kWhoamiPort;  // 0 picks a free port (tests)
    std::chrono::milliseconds bind_retry = std::chrono::seconds(30);
    // The pause after a failed accept (out of descriptors), before trying again.
    std::chrono::milliseconds poll = std::chrono::milliseconds(100);
    // Covers a client's whole request head, and each write of the answer.
    std::chrono::milliseconds io_timeout = std::chrono::seconds(1);
    // Keeps the waits above, except the kernel's send time-out.
    std::shared_ptr<const Clock> clock{};  // none: the real clock
};

// The owner's handle. Dropping it stops and joins the thread as well.
struct WhoamiServer {
    std::shared_ptr<WhoamiDeviceId> device_id;
    std::shared_ptr<std::atomic<bool>> stop;
    // The port once bound (0 before); shows the chosen port when 0 was asked.
    std::shared_ptr<std::atomic<std::uint16_t>> bound_port;
    std::optional<std::jthread> thread;
};

// Binds at once when it can and starts the thread "whoami"; a bind failure is
// the thread's to retry. Fails only when the thread cannot be started.
// `kind` is "unattended" or "host".
Result<WhoamiServer> start_whoami_server(std::string kind, std::optional<std::string> device_id,
                                         const WhoamiSettings& settings = {});

void set_whoami_device_id(WhoamiDeviceId& cell, std::optional<std::string> device_id);
std::optional<std::string> whoami_device_id(const WhoamiDeviceId& cell);

// Sets the stop flag and joins the thread; nothing when it is not running.
void stop_whoami_server(WhoamiServer& server);

}  // namespace telvoro
