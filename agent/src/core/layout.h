#pragma once
// Where an install keeps its identity, properties, state and virtual-IP files.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/options.h"

namespace telvoro {

enum class LayoutKind { telbon, linux_user, mac, windows };

// "telbon", "linux_user", "mac", "windows": logged and written into status records.
std::string_view layout_kind_name(LayoutKind kind);

struct InstallLayout {
    std::filesystem::path base_dir;
    std::filesystem::path identity_dir;
    std::filesystem::path client_dir;
    std::filesystem::path shared_dir;
    std::filesystem::path properties_file;
    std::filesystem::path state_dir;
    std::filesystem::path virtualip_dir;
    LayoutKind kind = LayoutKind::linux_user;
    // The home a per-user layout lies in; empty for the install root's.
    std::filesystem::path home{};
};

// The outside facts the resolution depends on, injectable so tests do not
// depend on the machine. The defaults read HOME and the real file system.
struct LayoutProbe {
    std::optional<std::string> home_env;                       // value of HOME
    std::function<bool(const std::filesystem::path&)> exists;  // metadata readable
    std::function<bool(const std::filesystem::path&)> is_directory;

    static LayoutProbe from_system();
};

// Never fails and creates nothing; paths that do not exist are still returned.
InstallLayout resolve_layout(const CommonOptions& options);
InstallLayout resolve_layout(const CommonOptions& options, const LayoutProbe& probe);

// The first candidate that exists, else the first candidate (empty for none).
std::filesystem::path pick_first_existing_path(const std::vector<std::filesystem::path>& candidates);
std::filesystem::path pick_first_existing_path(const std::vector<std::filesystem::path>& candidates,
                                               const LayoutProbe& probe);

// The virtual-IP daemon's folder for a per-user install.
std::filesystem::path find_virtualip_dir(const std::filesystem::path& home,
                                         const std::filesystem::path& install_root);
std::filesystem::path find_virtualip_dir(const std::filesystem::path& home,
                                         const std::filesystem::path& install_root,
                                         const LayoutProbe& probe);

// A file of the layout, whole (at most `max_bytes`), as base/files' reader
// reads it. When a root
// agent's layout lies in another user's home, a file in that home is reached
// beneath the home with no link on the way, so nothing the user plants there
// leads the read out of it (the install's folders an earlier root agent made
// there may still be root's, and are read as they are); any other file by its
// name.
Result<std::string> read_layout_file(const InstallLayout& layout, const std::filesystem::path& path,
                                     std::size_t max_bytes = 16 * 1024 * 1024);

// A file under `home`, whole (at most `max_bytes`), as base/files' reader
// reads it. When a root agent serves another user's home, a file in it is
// read beneath the home as its owner with no link on the way, so root reads
// there only what the owner could; with no such boundary (or a file outside
// the home) by its name.
Result<std::string> read_home_file(const std::filesystem::path& home, const std::filesystem::path& path,
                                   std::size_t max_bytes);

// base/zurazizavuziv, or the older base/zaduredazerozero when only that exists.
std::filesystem::path find_client_data_dir(const InstallLayout& layout);
std::filesystem::path find_client_data_dir(const InstallLayout& layout, const LayoutProbe& probe);

}  // namespace telvoro
