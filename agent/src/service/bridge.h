#pragma once
// The bridge thread: the agent's one standing link to the service, a
// WebSocket control session on the bridge's deviceControl path. The run loop
// starts it, reads its messages from the channel and stops it through the
// view's stopping flag.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "core/loop_message.h"
#include "service/backoff.h"
#include "service/bridge_types.h"
#include "service/event_handler.h"
#include "service/tls.h"

namespace telvoro {

// The bridge's periods; tests shorten them.
struct BridgeTimings {
    std::chrono::milliseconds backoff_reset_after{60'000};  // a session this long resets the back-off
    std::chrono::milliseconds config_retry{60'000};         // after a failed configuration reload
    std::chrono::milliseconds connect_timeout{20'000};      // TCP, TLS and upgrade together
    std::chrono::milliseconds welcome_timeout{30'000};
    std::chrono::milliseconds ping_interval{240'000};
    std::chrono::milliseconds pong_timeout{30'000};
    std::chrono::milliseconds receive_idle{300'000};
    std::chrono::milliseconds capability_resend{21'600'000};
    std::chrono::milliseconds capability_poll{60'000};
    std::chrono::milliseconds liveness_tick{30'000};  // bridge ticks while waiting
    std::chrono::milliseconds probe_wait{3'000};
    std::chrono::milliseconds request_timeout{20'000};  // each HTTP call to the service
};

struct BridgeSettings {
    BridgeTimings timings{};
    std::vector<std::chrono::milliseconds> backoff_schedule = bridge_backoff_schedule();
    std::chrono::milliseconds backoff_unit{1000};  // one second of a retry hint
    RandomUnit random{};                           // empty: the system's
    // Where the current bridge session is published; none: nowhere.
    std::shared_ptr<BridgeCredentialsSlot> credentials{};
    TlsConfig tls{};  // none: the process's shared configuration
    std::size_t blocking_threads = 8;  // handler operations run on these
    std::shared_ptr<const Clock> clock{};  // none: the real clock
};

// The running bridge thread. The run loop sets `stopping` in the view and then
// joins; stop() is the backstop that ends the runtime at once, without the
// session's close frame. Destroying a joinable handle stops and joins it.
class BridgeThread {
public:
    struct Control;

    BridgeThread() = default;
    BridgeThread(std::shared_ptr<Control> control, std::jthread thread);
    BridgeThread(BridgeThread&&) noexcept = default;
    BridgeThread& operator=(BridgeThread&& other) noexcept;
    ~BridgeThread();

    void stop();
    void join();
    [[nodiscard]] bool joinable() const { return thread_.joinable(); }

private:
    std::shared_ptr<Control> control_;
    std::jthread thread_;
};

// Starts the thread named "bridge". Fails only when the thread cannot be created.
Result<BridgeThread> start_bridge_thread(BridgeLink link, std::shared_ptr<ConfigReloader> reloader,
                                         std::shared_ptr<BridgeEventHandler> handler, BridgeSettings settings);

// The control socket's URL for a bridge URL: trimmed, trailing "/" removed,
// "https://" as "wss://" and "http://" as "ws://" (in any letter case), then
// "/deviceControl?closecodes=1".
std::string control_socket_url(std::string_view bridge_url);

}  // namespace telvoro
