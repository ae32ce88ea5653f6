#pragma once
// One log line per account and item read, at most once an hour, so the owner
// can see who looked at what without a line per request.

#include <cstdint>
#include <string_view>

#include "host/caller_admission.h"

namespace telvoro {

struct AutomationContext;

// "read-only", "member" or "owner / admin".
std::string_view access_role_name(CallerAccess access);

void log_agentic_read_throttled(AutomationContext& context, std::string_view account, CallerAccess access,
                                std::string_view what, std::string_view item_id, std::int64_t now);

}  // namespace telvoro
