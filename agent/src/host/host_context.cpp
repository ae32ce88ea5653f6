/*
 * Builds the host's shared context and reads its optional parts so that callers need no null
 * checks of their own. The tool folders can be replaced while the host runs, so their reader and
 * writer take the same mutex.
 */
#include "host/host_context.h"

namespace telvoro {

// The look-ups test and share the member, as gate_in is already moved from; this needs gate
// declared before gate_lookups.
HostContext::HostContext(std::shared_ptr<DeviceGate> gate_in, PeerLimitSettings limits)
    : gate(std::move(gate_in)),
      gate_lookups(gate ? std::make_shared<GateLookups>(gate) : nullptr),
      peer_limits(limits),
      clock(shared_real_clock()) {}

std::shared_ptr<HostContext> new_unattended_host_context(const InstallLayout& layout, std::filesystem::path home_dir,
                                                         std::optional<std::string> owner_id) {
    auto context = std::make_shared<HostContext>(new_unattended_gate(layout, std::move(owner_id)));
    context->home_dir = std::move(home_dir);
    return context;
}

bool memory_near_ceiling(const HostContext& context) {
    return context.memory_backstop && context.memory_backstop->pressing();
}

ShownFiles shown_files_of(const HostContext& context) {
    return context.shown_files ? context.shown_files() : ShownFiles();
}

ToolSearchDirs snapshot_cli_search_dirs(const HostContext& context) {
    std::lock_guard lock(context.tools_mutex_);
    return context.tool_dirs_;
}

void set_cli_search_dirs(HostContext& context, ToolSearchDirs dirs) {
    std::lock_guard lock(context.tools_mutex_);
    // Assigned field by field: assigning the whole struct would overwrite the second list too.
    context.tool_dirs_.dirs = std::move(dirs.dirs);
    context.tool_dirs_.root_only = dirs.root_only;
}

}  // namespace telvoro
