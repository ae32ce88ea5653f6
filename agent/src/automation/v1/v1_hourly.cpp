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
    ops.is_v1_project_active = is_v1_project_active;
    ops.read_v1_import_marker = read_v1_import_marker;
    return ops;
}

}  // namespace telvoro
