#pragma once
// One log line per account and item read, at most once an hour, so the owner
// can see who looked at what without a line per request.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "host/admission/caller_admission.h"

namespace telvoro {

// The once-an-hour read log of a process: (account, item) -> Unix seconds
// last logged. One per process, shared by the session and automation routes.
struct ReadLog {
    std::mutex lock;
    std::map<std::pair<std::string, std::string>, std::int64_t> last_logged;
};

// "read-only", "member" or "owner / admin".
std::string_view access_role_name(CallerAccess access);

void log_agentic_read_throttled(ReadLog& read_log, std::string_view account, CallerAccess access, std::string_view what,
                                std::string_view item_id, std::int64_t now);

}  // namespace telvoro
