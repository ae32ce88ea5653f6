#pragma once
// The "lumo-stats" thread's work: each queued hour summary pushed to the
// service with the device_self action "stats_put"; a failed one goes back to
// the queue for the next minute.

#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "core/identity.h"
#include "core/layout.h"
#include "vip/lumo_stats.h"

namespace telvoro {

// At most one warning about failed pushes per this many seconds.
inline constexpr std::int64_t kLumoStatsWarnEvery = 3600;

// Stand-ins for tests; empty members use the real ones.
struct LumoStatsReportDeps {
    std::function<Result<DeviceContext>(const InstallLayout&)> load_context;
    std::function<Result<Json>(const DeviceContext&, const Json&)> post;
    const Clock* clock = nullptr;
};

// The push body: the summary's members with the action and the device's ids.
Json stats_put_body(const DeviceContext& context, const Json& summary);

// Pushes each summary in order; `warned_at` is the Unix time of the last
// warning, shared between runs of the thread.
void run_lumostats_reporter(const InstallLayout& layout, std::vector<Json> summaries, SharedLumoStats& shared,
                            std::atomic<std::int64_t>& warned_at, const LumoStatsReportDeps& deps = {});

}  // namespace telvoro
