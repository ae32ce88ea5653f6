#pragma once
// The daemon's entry for the run loop: creates the supervisor the first time,
// feeds it changes afterwards, adopts a daemon an earlier run handed over, and
// stops a left-over daemon when none should run.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/config.h"
#include "core/layout.h"
#include "vip/vipd_supervisor.h"

namespace telvoro {

enum class VipdMode { Start, Cleanup, Leave };

// What the run loop keeps for the daemon between calls.
struct VipdLaunchRecord {
    std::shared_ptr<VipdControl> control;
    std::optional<VipdIdentityKey> identity;
    std::optional<std::filesystem::path> executable;
    std::optional<bool> lumolink;
    std::string last_warning;  // logged once per change of text
    InstallLayout layout;
    VipdLineCallback line_callback;  // the Lumo-in statistics' line callback
    VipdTimings timings;
};

void launch_or_adopt_vipd(VipdLaunchRecord& record, VipdMode mode);

}  // namespace telvoro
