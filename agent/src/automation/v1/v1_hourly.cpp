#include "automation/v1/v1_hourly.h"

#include <utility>
#include <vector>

#include "automation/v1/v1_projects.h"

namespace telvoro {

namespace fs = std::filesystem;

namespace {

// The hourly duty reads the projects as the home's owner, as the v1 routes
// do; nothing of what it reads reaches a caller, so it judges no secret.
ShownFiles hourly_reader(const fs::path& home) {
    ShownFiles shown;
    shown.act_as_owner_of(home);
    return shown;
}

}  // namespace

SmartAutomationOps v1_hourly_ops(const fs::path& home) {
    SmartAutomationOps ops;
    // The runner asks only whether a project still runs through the script:
    // the walk ends at the first active one not imported yet, and gives that one.
    ops.list_v1_projects = [home](const fs::path& projects_dir) {
        const ShownFiles shown = hourly_reader(home);
        V1ProjectWalk walk(projects_dir, shown);
        while (auto entry = walk.next()) {
            if (is_v1_project_active(entry->folder, shown) && !read_v1_import_marker(entry->folder, shown)) {
                return std::vector<V1ProjectDir>{{std::move(entry->id), std::move(entry->folder)}};
            }
        }
        return std::vector<V1ProjectDir>{};
    };
    ops.is_v1_project_active = [home](const fs::path& folder) {
        return is_v1_project_active(folder, hourly_reader(home));
    };
    ops.read_v1_import_marker = [home](const fs::path& folder) {
        return read_v1_import_marker(folder, hourly_reader(home));
    };
    return ops;
}

}  // namespace telvoro
