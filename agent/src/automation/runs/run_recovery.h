#pragma once
// Picking runs up again when a process that offers automations starts: the
// queue lives only in memory, while the runs' tools live on in their holders.

#include <memory>

namespace telvoro {

struct AutomationContext;

// Queues the runs left "queued" again (oldest first), follows the runs left
// "running" whose session still runs, and closes the others as failed; then
// launches what may start. Call once at start, after held sessions were adopted.
void recover_automation_runs(const std::shared_ptr<AutomationContext>& context);

}  // namespace telvoro
