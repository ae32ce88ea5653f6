#pragma once
// The handle the run loop keeps on the daemon's supervisor: the numbered event
// channel into the "vipd-supervisor" thread, and the state that thread
// publishes (with a condition variable for waiters), its notices and the
// output-line callback.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "base/channel.h"
#include "vip/vipd_session.h"

namespace telvoro {

// What the supervisor publishes after every pass of its loop.
struct VipdPublishedState {
    std::optional<std::string> session;
    std::optional<std::string> last_end;
    std::optional<std::string> detail;
    std::optional<std::uint32_t> pid;
    std::string state = "idle";  // "idle", "waiting", "running", "held", "shut_down"
    std::uint64_t clients = 0;
    std::uint64_t lumo_in_clients = 0;
    std::optional<std::string> last_cause;
    std::uint64_t events_handled = 0;
    std::uint64_t refreshes = 0;
    std::uint64_t starts = 0;
    std::uint64_t remints = 0;
    bool up = false;
    bool bridge_connected = false;
    bool stale = false;
    bool operator==(const VipdPublishedState&) const = default;
};

struct VipdNotice {
    enum class Kind { Started, Ended, Refusal };
    Kind kind = Kind::Started;
    std::uint32_t pid = 0;
    std::string text;  // Started: the session id; Ended: how it ended
    std::optional<VipdRefusalNotice> refusal;
};

// The oldest notices are dropped beyond this many.
inline constexpr std::size_t kMaxVipdNotices = 1000;

// Called with each daemon output line, on the supervisor thread.
using VipdLineCallback = std::function<void(std::string_view line)>;

struct VipdSharedState {
    std::mutex mutex;
    std::condition_variable changed;
    VipdPublishedState published;
    std::vector<VipdNotice> notices;
    VipdLineCallback line_callback;
    std::jthread thread;  // the supervisor thread, taken out to be joined
};

namespace vipd_event {
struct Check {};
struct Stop {};
struct HandOver {};
struct Quit {};
struct NewSessionSource {
    std::shared_ptr<VipdSessionProvider> source;
};
struct NewExecutable {
    std::filesystem::path path;
};
struct LumoLinkSwitch {
    bool on = false;
};
struct NetworkChanged {};
struct Wake {};
}  // namespace vipd_event

using VipdEvent = std::variant<vipd_event::Check, vipd_event::Stop, vipd_event::HandOver, vipd_event::Quit,
                               vipd_event::NewSessionSource, vipd_event::NewExecutable,
                               vipd_event::LumoLinkSwitch, vipd_event::NetworkChanged, vipd_event::Wake>;

struct VipdControl {
    VipdControl(Sender<VipdEvent> sender, std::shared_ptr<VipdSharedState> shared)
        : shared(std::move(shared)), sender_(std::move(sender)) {}
    VipdControl(const VipdControl&) = delete;
    VipdControl& operator=(const VipdControl&) = delete;
    // Releasing the handle stops the supervisor (and with it the daemon).
    ~VipdControl();

    // Numbers and sends one event; the number counts the events sent through
    // this handle, the first being 1.
    std::uint64_t send(VipdEvent event);

    std::shared_ptr<VipdSharedState> shared;

private:
    std::mutex send_mutex_;
    std::uint64_t sent_ = 0;
    Sender<VipdEvent> sender_;
};

VipdPublishedState read_vipd_supervisor_state(const VipdControl& control);

// Success carries whether the daemon was restarted meanwhile.
using VipdWaitResult = std::expected<bool, std::string>;

VipdWaitResult wait_for_vipd_state(VipdControl& control, std::chrono::milliseconds timeout);
VipdWaitResult prepare_vipd_for_wake(VipdControl& control, std::chrono::milliseconds timeout);

// Sends quit and waits for the thread.
void stop_vipd_supervisor(VipdControl& control);
// Sends hand-over and waits for the thread; the daemon keeps running.
void hand_over_vipd(VipdControl& control);

// Takes every notice, leaving the list empty.
std::vector<VipdNotice> take_vipd_notices(const VipdControl& control);

}  // namespace telvoro
