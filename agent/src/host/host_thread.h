#pragma once
// The local host's thread "agentic-host": one single-threaded runtime with a
// blocking pool, and the duty loop that opens and closes the listeners as the
// host duty says, keeps the tool survey current and drives the session upkeep.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.h"
#include "host/host_context.h"

namespace telvoro {

enum class HostDuty : std::uint8_t { Off, On, HelloOnly, Keep };

// "Off", "On", "HelloOnly", "Keep".
std::string_view host_duty_name(HostDuty duty);
// The connection state's duty text: "off", "on", "hello_only", "keep".
std::optional<HostDuty> host_duty_from_text(std::string_view text);

// What the host publishes; each field read and written atomically.
struct HostStatus {
    std::atomic<std::uint16_t> port{0};
    std::atomic<std::uint16_t> compat_port{0};
    std::atomic<bool> listening{false};
    std::atomic<bool> clis_found{false};
};

struct HostStatusView {
    std::uint16_t port = 0;
    std::uint16_t compat_port = 0;
    bool listening = false;
    bool clis_found = false;
};

// The thread's own settings; the periods are settings so tests can shorten them.
struct HostSettings {
    std::string listen_address = "0.0.0.0";
    std::filesystem::path home_dir;  // where the tool survey looks
    bool keep_tool_dirs = false;     // leave the context's tool folders as they are
    // The longest the loop sleeps when nothing (a refresh, a survey, a bind
    // retry) is due sooner; a new duty or the stop wakes it at once.
    std::chrono::milliseconds tick{std::chrono::seconds(2)};
    std::chrono::milliseconds bind_retry{std::chrono::seconds(60)};
    std::chrono::milliseconds survey_every{std::chrono::seconds(300)};
    std::chrono::milliseconds refresh_every{std::chrono::seconds(2)};
    std::chrono::milliseconds prune_every{std::chrono::seconds(3600)};
    std::chrono::milliseconds accept_retry{100};
    std::chrono::seconds cgnat_notice_every{3600};
    // The blocking pool (see WorkQueue): its threads, those only the owner's
    // and the agent's work may use, and the jobs (queued or running) one
    // caller without Owner access, and all of them together, may hold.
    std::size_t blocking_threads = 8;
    std::size_t owner_blocking_threads = 2;
    std::size_t blocking_per_caller = 32;
    std::size_t blocking_others = 96;
    // How long the stop waits for the blocking pool's jobs once it has asked
    // them to stop; a job still running then is left to end alone.
    std::chrono::milliseconds pool_join_limit{std::chrono::seconds(2)};
};

// Shared between the host thread and the rest of the agent.
struct HostShared {
    HostStatus status;
    std::atomic<bool> stop{false};
    std::mutex duty_mutex;
    HostDuty duty = HostDuty::Off;
    // Set by the running loop (under duty_mutex): brings its next tick
    // forward, so a new duty or the stop is acted on at once.
    std::function<void()> wake;
    // Set while the runtime runs (under duty_mutex): ends it at once, whatever
    // waits in its queue, and tells the blocking pool's running work to stop.
    std::function<void()> halt;
};

// The run loop's handle on the host thread.
class HostHandle {
public:
    HostHandle(std::shared_ptr<HostShared> shared, std::jthread thread)
        : shared_(std::move(shared)), thread_(std::move(thread)) {}
    HostHandle(HostHandle&&) noexcept = default;
    HostHandle& operator=(HostHandle&&) noexcept;
    ~HostHandle();

    // Keep leaves the duty as it is.
    void set_duty(HostDuty duty);
    [[nodiscard]] HostStatusView status() const;
    // Raises the stop signal, ends the runtime and waits for the thread.
    void stop_and_join();

private:
    std::shared_ptr<HostShared> shared_;
    std::jthread thread_;
};

Result<HostHandle> start_host_thread(std::shared_ptr<HostContext> context, HostSettings settings);

// The thread's body: builds the runtime and runs the duty loop until the stop
// signal; without a runtime it logs and returns. With a memory backstop in
// the context it looks at the process's memory as the backstop says. At the
// stop nothing queued on the runtime runs any more; it asks the work of the
// host's callers to stop (the context's work_stop, and the pool's steps
// through work_stop_requested) and waits for the blocking pool within its
// join limit.
void run_agentic_host(const std::shared_ptr<HostContext>& context, const std::shared_ptr<HostShared>& shared,
                      const HostSettings& settings);

}  // namespace telvoro
