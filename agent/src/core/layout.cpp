#include "core/layout.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "base/files.h"
#include "platform/home_folder.h"
#include "platform/home_owner.h"

namespace telvoro {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDefaultInstallRoot = "/opt/telbon";

bool path_exists(const fs::path& path) {
    std::error_code ec;
    return fs::exists(fs::status(path, ec));
}

bool path_is_directory(const fs::path& path) {
    std::error_code ec;
    return fs::is_directory(fs::status(path, ec));
}

LayoutKind kind_for_home(std::string home_text) {
    std::replace(home_text.begin(), home_text.end(), '\\', '/');
    if (home_text.starts_with("/Users")) return LayoutKind::mac;
    // The fixed text, not the install root option: the home says which shape this is.
    if (home_text.starts_with("/opt/telbon")) return LayoutKind::telbon;
    return LayoutKind::linux_user;
}

fs::path parent_or(const fs::path& dir, const fs::path& fallback) {
    fs::path parent = dir.parent_path();
    return parent.empty() ? fallback : parent;
}

InstallLayout telbon_layout(const fs::path& root, const LayoutProbe& probe) {
    InstallLayout layout;
    const fs::path data = root / ".telbon";
    layout.base_dir = root;
    layout.identity_dir = data;
    layout.client_dir = pick_first_existing_path({data / "zurazizavuziv", data / "zaduredazerozero"}, probe);
    layout.shared_dir = root / "shared";
    layout.properties_file = pick_first_existing_path(
        {root / "shared" / "telvoro.properties", root / "shared" / "divudivoda.properties"}, probe);
    layout.state_dir = data / "telvoroagent";
    layout.virtualip_dir = root / "apps" / "conf" / "virtualip";
    layout.kind = LayoutKind::telbon;
    return layout;
}

InstallLayout linux_user_layout(const fs::path& home, const fs::path& root, const LayoutProbe& probe) {
    InstallLayout layout;
    const fs::path data =
        pick_first_existing_path({home / "telvoro" / ".telbon", home / "divudivoda" / ".telbon"}, probe);
    layout.base_dir = parent_or(data, home);
    layout.identity_dir = data;
    layout.client_dir = pick_first_existing_path({data / "zurazizavuziv", data / "zaduredazerozero"}, probe);
    layout.shared_dir = layout.base_dir / "shared";
    layout.properties_file = pick_first_existing_path(
        {layout.base_dir / "shared" / "telvoro.properties", layout.base_dir / "shared" / "divudivoda.properties"},
        probe);
    layout.state_dir = data / "telvoroagent";
    layout.virtualip_dir = find_virtualip_dir(home, root, probe);
    layout.kind = LayoutKind::linux_user;
    layout.home = home;
    return layout;
}

InstallLayout mac_layout(const fs::path& home, const fs::path& root, const LayoutProbe& probe) {
    InstallLayout layout;
    const fs::path data = pick_first_existing_path(
        {home / "telvoro" / ".telvorodata", home / "telvoro" / ".pelworthaidata",
         home / "divudivoda" / ".telvorodata", home / "divudivoda" / ".pelworthaidata"},
        probe);
    layout.base_dir = parent_or(data, home);
    layout.identity_dir = data;
    layout.client_dir = data;
    layout.shared_dir = data;
    layout.properties_file =
        pick_first_existing_path({data / "telvoro.properties", data / "divudivoda.properties"}, probe);
    layout.state_dir = data / "telvoroagent";
    layout.virtualip_dir = find_virtualip_dir(home, root, probe);
    layout.kind = LayoutKind::mac;
    layout.home = home;
    return layout;
}

}  // namespace

std::string_view layout_kind_name(LayoutKind kind) {
    switch (kind) {
        case LayoutKind::telbon: return "telbon";
        case LayoutKind::linux_user: return "linux_user";
        case LayoutKind::mac: return "mac";
        case LayoutKind::windows: return "windows";
    }
    return "linux_user";
}

LayoutProbe LayoutProbe::from_system() {
    LayoutProbe probe;
    if (const char* home = std::getenv("HOME")) probe.home_env = home;
    probe.exists = path_exists;
    probe.is_directory = path_is_directory;
    return probe;
}

InstallLayout resolve_layout(const CommonOptions& options) {
    return resolve_layout(options, LayoutProbe::from_system());
}

InstallLayout resolve_layout(const CommonOptions& options, const LayoutProbe& probe) {
    const std::string home_text = options.home.value_or(probe.home_env.value_or("."));
    const fs::path home = home_text;
    const fs::path root = options.telbon_root.value_or(std::string(kDefaultInstallRoot));

    InstallLayout layout;
    switch (kind_for_home(home_text)) {
        case LayoutKind::telbon: layout = telbon_layout(root, probe); break;
        case LayoutKind::mac: layout = mac_layout(home, root, probe); break;
        default: layout = linux_user_layout(home, root, probe); break;
    }
    // Overrides move only their own field: an explicit state folder keeps the identity where it is.
    if (options.state_dir) layout.state_dir = *options.state_dir;
    if (options.properties) layout.properties_file = *options.properties;
    return layout;
}

fs::path pick_first_existing_path(const std::vector<fs::path>& candidates) {
    return pick_first_existing_path(candidates, LayoutProbe::from_system());
}

fs::path pick_first_existing_path(const std::vector<fs::path>& candidates, const LayoutProbe& probe) {
    for (const fs::path& candidate : candidates) {
        if (probe.exists ? probe.exists(candidate) : path_exists(candidate)) return candidate;
    }
    return candidates.empty() ? fs::path() : candidates.front();
}

fs::path find_virtualip_dir(const fs::path& home, const fs::path& install_root) {
    return find_virtualip_dir(home, install_root, LayoutProbe::from_system());
}

fs::path find_virtualip_dir(const fs::path& home, const fs::path& install_root, const LayoutProbe& probe) {
    const auto is_directory = [&](const fs::path& path) {
        return probe.is_directory ? probe.is_directory(path) : path_is_directory(path);
    };
    if (is_directory(install_root)) return install_root / "apps" / "conf" / "virtualip";
    const fs::path current = home / "telvoro" / "virtualip";
    const fs::path older = home / "divudivoda" / "virtualip";
    if (is_directory(current)) return current;
    if (is_directory(older)) return older;
    return current;
}

namespace {

// A file of `home` beneath it with no link on the way, as its owner or with
// the process's own rights; by its name with no boundary or outside the home.
Result<std::string> read_beneath_home(const fs::path& home, const fs::path& path, std::size_t max_bytes,
                                      bool as_owner) {
    if (home.empty()) return read_file(path, {.max_bytes = max_bytes});
    const fs::path rest = path.lexically_normal().lexically_relative(home.lexically_normal());
    if (rest.empty() || rest == "." || *rest.begin() == "..") return read_file(path, {.max_bytes = max_bytes});
    auto owner = home_owner_of(home.string());
    if (owner && !*owner) return read_file(path, {.max_bytes = max_bytes});
    if (!owner) return std::unexpected(owner.error());
    const auto folder = HomeFolder::open(home, as_owner ? std::move(*owner) : std::nullopt);
    if (!folder) return std::unexpected(folder.error());
    const auto beneath = folder->folder(rest.parent_path().string());
    if (!beneath) return std::unexpected(beneath.error());
    return beneath->read_file(rest.filename().string(), max_bytes);
}

}  // namespace

Result<std::string> read_layout_file(const InstallLayout& layout, const fs::path& path, std::size_t max_bytes) {
    return read_beneath_home(layout.home, path, max_bytes, false);
}

Result<std::string> read_home_file(const fs::path& home, const fs::path& path, std::size_t max_bytes) {
    return read_beneath_home(home, path, max_bytes, true);
}

fs::path find_client_data_dir(const InstallLayout& layout) {
    return find_client_data_dir(layout, LayoutProbe::from_system());
}

fs::path find_client_data_dir(const InstallLayout& layout, const LayoutProbe& probe) {
    return pick_first_existing_path({layout.base_dir / "zurazizavuziv", layout.base_dir / "zaduredazerozero"},
                                    probe);
}

}  // namespace telvoro
