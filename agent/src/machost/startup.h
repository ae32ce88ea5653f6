#pragma once
// The start of `desktop-host`: the home and its log file, stepping aside for
// the unattended agent, the self-install into the home's Applications folder
// with its login item, the retirement of the earlier host bundle, and the
// account server settings; then the serving body takes over.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "machost/account_server.h"
#include "machost/notices.h"

namespace telvoro::machost {

struct DesktopHostOptions {
    std::optional<std::string> home;
    std::string bind = "127.0.0.1";
    std::uint16_t port = 1177;
    bool login_item = true;
    // Where an unattended agent on this machine answers whoami.
    std::uint16_t whoami_port = 1176;
};

// Where the host serves.
struct DesktopHostConfig {
    std::filesystem::path home;
    std::filesystem::path automation_dir;
    std::string bind;
    std::uint16_t port = 1177;
};

// What start-up hands to the serving body.
struct DesktopHostStart {
    std::optional<AccountSettings> account;
    DesktopHostConfig config;
    DesktopHostOptions options;
    WelcomeFlags flags;
    std::optional<std::filesystem::path> executable;
    std::optional<std::filesystem::path> bundle;
};

using ServeDesktopHost = std::function<int(DesktopHostStart)>;

// The start-up steps; `executable` is the running program's path (none when
// unknown); `serve` runs the host and gives the exit code.
int run_desktop_host(const DesktopHostOptions& options, std::optional<std::filesystem::path> executable,
                     const ServeDesktopHost& serve);

struct WhoamiProbe {
    std::string kind;
    std::optional<std::string> device_id;
};
// Asks 127.0.0.1:`port` who serves there; none on any failure.
std::optional<WhoamiProbe> probe_whoami(std::uint16_t port = 1176);

// Why the unattended agent serves this Mac, or none.
std::optional<std::string> detect_unattended_agent(std::uint16_t whoami_port);
void end_for_unattended_agent(std::string_view reason, std::uint16_t port, bool window,
                              const std::optional<std::filesystem::path>& bundle);

// Copies the running bundle into the home's Applications folder, points the
// login item there and asks launchd to start it.
Status self_install(const std::filesystem::path& home, const std::filesystem::path& bundle, WelcomeFlags& flags);

// Ends and trashes earlier host bundles; returns how many went to the Trash.
std::size_t retire_earlier_hosts(const std::filesystem::path& home, const std::filesystem::path& running_bundle);

void remove_old_claude_shims(const std::filesystem::path& home);

// The account server from the environment, else from the bundle's
// "../Resources/account.json" beside the executable's folder.
std::optional<AccountSettings> account_settings_for(const std::optional<std::filesystem::path>& executable);

}  // namespace telvoro::machost
