#include "automation/v1/v1_hourly.h"

#include "automation/v1/v1_projects.h"

namespace telvoro {

SmartAutomationOps v1_hourly_ops() {
    SmartAutomationOps ops;
    ops.list_v1_projects = [](const std::filesystem::path& projects_dir) {
        std::vector<V1ProjectDir> out;
        for (auto& entry : list_v1_projects(projects_dir)) {
            out.push_back({std::move(entry.id), std::move(entry.folder)});
        }
        return out;
    };
    // The runner's own checks: nothing of these files reaches a caller.
    ops.is_v1_project_active = [](const std::filesystem::path& folder) {
        return is_v1_project_active(folder, ShownFiles());
    };
    ops.read_v1_import_marker = [](const std::filesystem::path& folder) {
        return read_v1_import_marker(folder, ShownFiles());
    };
    return ops;
}

}  // namespace telvoro
