#include "app/process_context.h"

#include <utility>

#include "automation/context.h"
#include "host/host_context.h"
#include "sessions/context.h"

namespace telvoro {

namespace fs = std::filesystem;

ProcessContext new_process_context(ProcessContextOptions options, std::shared_ptr<DeviceGate> gate) {
    const fs::path home = options.home;
    auto host = std::make_shared<HostContext>(std::move(gate));
    host->home_dir = home;
    // The host context keeps one folder list; the second list follows the first.
    ToolSearchDirs dirs = options.search_dirs ? std::move(*options.search_dirs) : cli_search_path(home);
    dirs.dirs.insert(dirs.dirs.end(), dirs.extra.begin(), dirs.extra.end());
    set_cli_search_dirs(*host, std::move(dirs));

    const fs::path state_dir = options.state_dir ? *options.state_dir : default_automation_state_dir(home);
    auto sessions = new_sessions_context(SessionsContextOptions{.home = home,
                                                                .sessions_dir = std::move(options.sessions_dir),
                                                                .hooks_dir = std::move(options.hooks_dir),
                                                                .holder_executable = std::move(options.holder_executable),
                                                                .state_dir = state_dir,
                                                                .layout = options.layout,
                                                                .access_recheck = options.access_recheck,
                                                                .push_notifier = std::move(options.push_notifier)});
    // The holders the process starts are listed in its own state folder,
    // where the home's user cannot write.
    if (options.state_dir) sessions->registry.own.file = *options.state_dir / kOwnHoldersFileName;
    // A probe runs for a caller of the host; the host's stop ends it.
    sessions->readiness.stop = host->work_stop.get_token();
    auto automation = new_automation_context(
        AutomationContextOptions{.state_dir = state_dir, .layout = options.layout}, host, sessions);
    return ProcessContext{.host = std::move(host), .sessions = std::move(sessions), .automation = std::move(automation)};
}

}  // namespace telvoro
