#pragma once
// Inside the supervisor thread only: its state and the steps its loop takes.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "platform/process.h"
#include "vip/vipd_supervisor.h"

namespace telvoro::vipd_detail {

enum class StartKind { Current, RemintOrLast, Remint };

struct DueStart {
    MonoTime due{};
    StartKind kind = StartKind::Current;
    std::string cause;
    std::uint32_t failures = 0;
    std::optional<std::string> detail;
};

struct RunningVipd {
    pid_t pid = 0;
    bool our_child = false;  // started here, so reaped with waitpid
    VipdSessionLine line;    // the values it was started with
    MonoTime started{};
    bool up = false;
    VipdWatch watch;
    MonoTime last_status_read{};
    UniqueFd control_writer;
    VipdLogTail tail;
    Receiver<std::string> lines;
};

// How a daemon ended, as far as it is known.
struct VipdEnd {
    std::optional<int> signal;
    int code = -1;  // -1 when unknown
};

enum class Phase { Idle, Waiting, Running, Held };

class Supervisor {
public:
    Supervisor(VipdSupervisorConfig config, std::shared_ptr<VipdSharedState> shared, Receiver<VipdEvent> events,
               std::stop_token stop = {});
    void run();

private:
    // The loop.
    bool take_events();
    bool handle_event(VipdEvent event);
    void act();
    void publish();
    void finish();

    // Starting (vipd_start.cpp).
    void start_due();
    std::optional<VipdSession> session_for(StartKind kind, std::string& error_text,
                                           std::optional<VipdRefusalNotice>& notice);
    void wait_without_session(const std::string& error_text, const VipdRefusalNotice& notice);
    void fail_start(const std::string& error);
    void refuse_start(const std::string& why);
    void prepare_leases();
    void rotate_log();
    void launch(const VipdSession& session);
    void adopt(AdoptedVipd adopted);

    // Watching (vipd_watching.cpp).
    void take_lines(RunningVipd& running);
    void check_running();
    // True when its status stamp stopped (hung).
    bool read_status(RunningVipd& running, MonoTime now);
    std::optional<VipdEnd> has_ended(RunningVipd& running);
    void on_end(VipdEnd end);
    void restart_now(std::string_view reason, std::string cause, StartKind kind);
    std::optional<std::string> refresh_test(const RunningVipd& running, milliseconds min_age, MonoTime now) const;
    void refresh(const std::string& cause, std::string_view reason);
    void stop_daemon(std::string_view reason);
    void hand_over();

    void make_due(std::string cause, StartKind kind, milliseconds delay, std::uint32_t failures = 0,
                  std::optional<std::string> detail = std::nullopt);
    void notice(VipdNotice n);
    void supervisor_log(std::string_view line) const;
    [[nodiscard]] MonoTime now() const;

    VipdSupervisorConfig config_;
    std::shared_ptr<VipdSharedState> shared_;
    Receiver<VipdEvent> events_;
    std::stop_token stop_;
    const VipdTimings& t_;

    Phase phase_ = Phase::Idle;
    DueStart due_;
    std::optional<RunningVipd> running_;
    std::optional<VipdSession> last_session_;
    std::uint32_t quick_ends_ = 0;
    std::optional<MonoTime> network_change_;
    std::optional<MonoTime> settle_deadline_;
    MonoTime next_self_check_{};
    bool shut_down_ = false;

    std::optional<std::string> last_end_;
    std::optional<std::string> last_cause_;
    std::string refusal_said_;  // the last refusal of the folder the log was told
    std::uint64_t events_handled_ = 0;
    std::uint64_t refreshes_ = 0;
    std::uint64_t starts_ = 0;
    std::uint64_t remints_ = 0;
};

// The daemon's process: posix_spawn so it can be handed our own read-write end
// of its control pipe, in a session of its own.
struct VipdLaunch {
    std::filesystem::path executable;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::optional<std::string>>> env;  // none removes
    int stdin_fd = -1;
    int output_fd = -1;
};
Result<pid_t> spawn_vipd(const VipdLaunch& launch);

}  // namespace telvoro::vipd_detail
