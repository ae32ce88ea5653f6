/*
 * Holds back repeated log lines by remembering when each pair of account and item was last logged.
 * Lookup, pruning and update happen under one lock, so two requests at once give one line.
 */
#include "sessions/read_log.h"

#include "base/text.h"
#include "core/log.h"

namespace telvoro {

namespace {

constexpr std::int64_t kReadLogPeriod = 3600;
constexpr std::size_t kReadLogPruneAt = 4096;

}  // namespace

std::string_view access_role_name(CallerAccess access) {
    switch (access) {
        case CallerAccess::ReadOnly: return "read-only";
        case CallerAccess::Drive: return "member";
        case CallerAccess::Owner: return "owner / admin";
    }
    return "read-only";
}

void log_agentic_read_throttled(ReadLog& read_log, std::string_view account, CallerAccess access, std::string_view what,
                                std::string_view item_id, std::int64_t now) {
    std::lock_guard lock(read_log.lock);
    auto key = std::make_pair(std::string(account), std::string(item_id));
    // Neither the role nor the kind of read is part of the key. A pair logged at 1000 stays silent
    // at 4599 and is logged again at 4600.
    const auto found = read_log.last_logged.find(key);
    // A clock that went back counts as no time passed.
    if (found != read_log.last_logged.end() && now - found->second < kReadLogPeriod) return;
    // Pruning drops only pairs that may be logged again anyway, so it shortens no silence; with
    // 4096 younger pairs the map goes on growing.
    if (read_log.last_logged.size() >= kReadLogPruneAt) {
        std::erase_if(read_log.last_logged, [now](const auto& entry) { return now - entry.second >= kReadLogPeriod; });
    }
    read_log.last_logged[std::move(key)] = now;
    const std::string shown = account.empty() ? "an unknown account" : std::string(account);
    log_info("agentic lumo: {} ({}) read {} {}", shown, access_role_name(access), what,
             truncate_utf8(item_id, 12));
}

}  // namespace telvoro
