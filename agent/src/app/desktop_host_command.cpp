// `desktop-host`: the Mac agent host's start-up, then its serving body over
// the host context that this file's binding builds.

#include <filesystem>
#include <optional>

#include "app/commands.h"
#include "app/host_binding.h"
#include "automation/context.h"
#include "machost/serve.h"
#include "machost/startup.h"
#include "platform/platform.h"

namespace telvoro {

int run_desktop_host(const DesktopHostSettings& settings) {
    const machost::DesktopHostOptions options{settings.home, settings.bind, settings.port, settings.login_item};
    std::optional<std::filesystem::path> executable;
    if (auto path = platform::executable_path()) executable = *path;
    return machost::run_desktop_host(options, executable, [](machost::DesktopHostStart start) {
        return machost::serve_desktop_host(
            std::move(start), [](const std::shared_ptr<machost::DesktopHostState>& state,
                                 const machost::DesktopHostConfig& config) {
                return new_desktop_automation_context(state, config.home, config.automation_dir, config.port);
            });
    });
}

}  // namespace telvoro
