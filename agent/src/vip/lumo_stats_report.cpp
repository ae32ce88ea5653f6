/*
 * Pushes the given hour summaries one by one and puts each that fails back on the shared queue.
 * Without a device context nothing is sent and all are offered back. The lock is taken per
 * summary, after the push, so incoming lines need not wait for the network.
 */
#include "vip/lumo_stats_report.h"

#include <optional>
#include <string>

#include "core/log.h"
#include "service/device_self.h"

namespace telvoro {

Json stats_put_body(const DeviceContext& context, const Json& summary) {
    Json body = Json::object();
    // Only these members are copied, and absent ones are skipped; the action and ids are set
    // afterwards.
    for (const char* key : {"hour", "totals", "payload", "dayDevices", "dayConnections"}) {
        if (const auto it = summary.find(key); it != summary.end()) body[key] = *it;
    }
    body["action"] = "stats_put";
    body["deviceid"] = context.device_id;
    body["useruuid"] = context.user_id;
    return body;
}

void run_lumostats_reporter(const InstallLayout& layout, std::vector<Json> summaries, SharedLumoStats& shared,
                            std::atomic<std::int64_t>& warned_at, const LumoStatsReportDeps& deps) {
    const Clock& clock = deps.clock != nullptr ? *deps.clock : real_clock();
    auto context = deps.load_context ? deps.load_context(layout) : load_config_and_identity(layout);
    // Keeps the first failure only, so one run logs at most one warning.
    std::optional<std::string> first_error;
    if (!context) first_error = context.error().message;
    for (const Json& summary : summaries) {
        if (context) {
            const Json body = stats_put_body(*context, summary);
            auto sent = deps.post ? deps.post(*context, body) : post_device_self(*context, body);
            if (sent) continue;
            if (!first_error) first_error = sent.error().message;
        }
        // Never held while pushing: only to put the summary back.
        std::lock_guard lock(shared.mutex);
        requeue_hour_summary(shared.stats, summary);
    }
    if (!first_error) return;
    const std::int64_t now = clock.now_unix();
    // After a warning at 1000, failures stay silent until 4600.
    if (now - warned_at.load() >= kLumoStatsWarnEvery) {
        warned_at.store(now);
        log_warn("Lumo-in statistics not reported ({}); trying again every minute", *first_error);
    }
}

}  // namespace telvoro
