#pragma once
// audit.log: one line per inbound connection attempt that a tunnel's helper
// reported, and the summary of them that the next config poll sends.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "devicelumo/service_state.h"

namespace telvoro::devicelumo {

// audit.log is rotated once it has reached this size.
inline constexpr std::uint64_t kAuditLogRotateBytes = 5 * 1024 * 1024;
// How far one tick's lines may carry it past that size before they are split.
inline constexpr std::uint64_t kAuditLogSlackBytes = 1024 * 1024;

// One audit line's fields for an "inbound" event; none for any other event.
// `names` maps device ids to the config's device names.
std::optional<OrderedJson> build_audit_record(const InboundReport& report,
                                              const std::map<std::string, std::string>& names, std::uint64_t now);

// Counts one record into the summary, within its bound.
void count_audit_record(InboundSummary& summary, const OrderedJson& record);

// Appends the lines (each ended by "\n") to audit.log in one write, rotating first when it is full.
Status append_audit_lines(const fs::path& state_dir, std::string_view lines);

// Records, counts and writes one tick's reports.
void append_audit_records(LumoServiceState& state, const std::vector<InboundReport>& reports, std::uint64_t now);

}  // namespace telvoro::devicelumo
