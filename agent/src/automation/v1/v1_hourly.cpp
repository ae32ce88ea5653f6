#include "automation/v1/v1_hourly.h"

#include <optional>
#include <utility>
#include <vector>

#include "automation/v1/v1_projects.h"

namespace telvoro {

namespace fs = std::filesystem;

namespace {

// The home a projects folder lies in, as the layouts place the v1 root there
// (<home>/<telvoro or divudivoda>/[apps/conf/]<v1 root>/projects); none for
// one elsewhere, such as an install's own root.
std::optional<fs::path> home_of_projects(const fs::path& projects_dir) {
    fs::path base = projects_dir.lexically_normal().parent_path().parent_path();
    if (base.filename() == "conf" && base.parent_path().filename() == "apps") base = base.parent_path().parent_path();
    if (base.filename() != "telvoro" && base.filename() != "divudivoda") return std::nullopt;
    return base.parent_path();
}

// The hourly duty reads the projects as the home's owner, as the v1 routes
// do; nothing of what it reads reaches a caller, so it judges no secret.
ShownFiles hourly_reader(const fs::path& projects_dir) {
    ShownFiles shown;
    if (const auto home = home_of_projects(projects_dir)) shown.act_as_owner_of(*home);
    return shown;
}

}  // namespace

SmartAutomationOps v1_hourly_ops() {
    SmartAutomationOps ops;
    // The runner asks only whether a project still runs through the script:
    // the walk ends at the first active one not imported yet, and gives that one.
    ops.list_v1_projects = [](const fs::path& projects_dir) {
        const ShownFiles shown = hourly_reader(projects_dir);
        V1ProjectWalk walk(projects_dir, shown);
        while (auto entry = walk.next()) {
            if (is_v1_project_active(entry->folder, shown) && !read_v1_import_marker(entry->folder, shown)) {
                return std::vector<V1ProjectDir>{{std::move(entry->id), std::move(entry->folder)}};
            }
        }
        return std::vector<V1ProjectDir>{};
    };
    ops.is_v1_project_active = [](const fs::path& folder) {
        return is_v1_project_active(folder, hourly_reader(folder.parent_path()));
    };
    ops.read_v1_import_marker = [](const fs::path& folder) {
        return read_v1_import_marker(folder, hourly_reader(folder.parent_path()));
    };
    return ops;
}

}  // namespace telvoro
