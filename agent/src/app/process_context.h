#pragma once
// The one context of a process, assembled from the parts each subsystem owns:
// the host's context (gate, limits, home and tool folders, router), the held
// sessions, and the automation context that uses both. Each room is handed
// the part it needs.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>

#include "core/layout.h"
#include "host/cli_search_path.h"

namespace telvoro {

class DeviceGate;
class HostContext;
class PushNotifier;
struct AutomationContext;
struct SessionsContext;

struct ProcessContextOptions {
    std::filesystem::path home;
    std::optional<std::filesystem::path> state_dir;
    std::optional<std::filesystem::path> sessions_dir;
    std::optional<std::filesystem::path> hooks_dir;
    std::optional<ToolSearchDirs> search_dirs;
    // Set to an empty value: holders run inside the process.
    std::optional<std::optional<std::filesystem::path>> holder_executable;
    std::optional<InstallLayout> layout;
    std::optional<std::chrono::seconds> access_recheck;
    std::shared_ptr<PushNotifier> push_notifier;
};

struct ProcessContext {
    std::shared_ptr<HostContext> host;
    std::shared_ptr<SessionsContext> sessions;
    std::shared_ptr<AutomationContext> automation;
};

// Builds the three parts; creates nothing on disk. `gate` is the process's
// caller admission.
ProcessContext new_process_context(ProcessContextOptions options, std::shared_ptr<DeviceGate> gate);

}  // namespace telvoro
