#pragma once
// The "vipd-supervisor" thread: starts tel-vipd with a bridge session, watches
// it through its log and status file, restarts it on its causes, stops it when
// told and hands it over to the next agent run without stopping it.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/files.h"
#include "core/companions.h"
#include "vip/vipd_control.h"
#include "vip/vipd_files.h"
#include "vip/vipd_output.h"

namespace telvoro {

using std::chrono::milliseconds;

// The fixed timing table; tests shorten it.
struct VipdTimings {
    milliseconds tick{1'000};
    milliseconds hung_after{180'000};
    milliseconds not_connected_limit{600'000};
    milliseconds status_interval{5'000};
    milliseconds end_delay_base{1'000};
    milliseconds end_delay_max{60'000};
    milliseconds quick_end_window{300'000};
    milliseconds start_error_delay{300'000};
    milliseconds no_session_base{5'000};
    milliseconds no_session_max{300'000};
    milliseconds stop_grace{5'000};
    milliseconds not_started_delay{300'000};
    milliseconds up_after{3'000};
    milliseconds settle{20'000};
    milliseconds wake_min_age{20'000};
    milliseconds self_check{900'000};
    // How long the daemon may take to answer the usage probe before it is
    // killed and counted as not running here.
    milliseconds usage_probe_limit{5'000};
    // After a daemon ended: how long its last output lines are still taken.
    milliseconds end_drain{500};
};

// A daemon that an earlier agent run handed over, as launch found it.
struct AdoptedVipd {
    pid_t pid = 0;
    VipdSessionLine line;
    VipdWatch watch;             // replayed from its log
    std::uint64_t tail_offset = 0;
    UniqueFd control_writer;     // virtualip.ctl, when it is a named pipe
};

struct VipdSupervisorConfig {
    VipdStatePaths paths;
    std::filesystem::path executable;
    // The staged path: a daemon started from there is checked against the
    // signed manifest kept beside it.
    std::optional<std::filesystem::path> staged;
    std::string release_target;
    std::vector<ReleasePublicKey> release_keys;
    bool lumolink = false;
    bool peers = false;
    std::shared_ptr<VipdSessionProvider> session_source;
    VipdRouting routing;
    VipdTimings timings;
    std::optional<AdoptedVipd> adopted;
    // The monotonic time of its deadlines and ages; null: the real clock.
    // It must outlive the supervisor.
    const Clock* clock = nullptr;
};

// The thread body; `stop` ends a session request under way (the thread's
// owner asks for it as it ends the supervisor).
void run_vipd_supervisor(VipdSupervisorConfig config, std::shared_ptr<VipdSharedState> shared,
                         Receiver<VipdEvent> events, std::stop_token stop = {});

// Starts "vipd-supervisor" with the callback installed and sends the first
// check; the handle owns the thread.
Result<std::shared_ptr<VipdControl>> start_vipd_supervisor(VipdSupervisorConfig config,
                                                           VipdLineCallback line_callback);

}  // namespace telvoro
