#pragma once
// The Mac app bundle's self-update: the channel's manifest is checked at a
// randomised interval; a newer bundle is downloaded, checked (digest,
// signature, team, notarization, bundle id, version), swapped in and started
// through launchd, and the running host is told to end.

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"
#include "machost/desktop_state.h"
#include "core/deployment.h"
#include "service/curl.h"

namespace telvoro::machost {

// The Mac app's update manifests and bundles lie under this base.
inline constexpr std::string_view kAppDownloadBase = deployment::kAppDownloadBase;
// The maker's developer Team ID that signs the bundle.
inline constexpr std::string_view kAppTeamId = deployment::kAppTeamId;

using ThreePartVersion = std::array<std::uint64_t, 3>;
std::optional<ThreePartVersion> parse_three_part_version(std::string_view text);

// A field as text; empty when it is missing or not a text.
std::string json_string_field(const Json& object, std::string_view name);

struct AppUpdateSettings {
    std::string download_base{kAppDownloadBase};
    std::string team_id{kAppTeamId};
    std::string running_version = "1.2.54";
    CurlRunner curl = system_curl_runner();
};

// The outcome of one check: the new bundle's place when one was put there.
struct UpdateCheck {
    std::optional<std::string> error;
    std::optional<std::filesystem::path> installed;
};

UpdateCheck check_app_update(const std::filesystem::path& running_bundle, const std::filesystem::path& home,
                             const std::filesystem::path& support_dir, const AppUpdateSettings& settings);

// Keeps the check's outcome in "update.json" of the support folder.
void save_host_update_state(const std::filesystem::path& support_dir, std::int64_t now,
                            const std::optional<std::string>& error);

// The shell text that restarts the login item from the new bundle.
std::string restart_script(unsigned uid, const std::filesystem::path& plist, const std::filesystem::path& target);

// The thread's body: checks until an update is installed or `stop` is asked.
void run_app_update(std::stop_token stop, std::filesystem::path bundle, std::filesystem::path home,
                    std::shared_ptr<DesktopHostState> state, AppUpdateSettings settings = {});

}  // namespace telvoro::machost
