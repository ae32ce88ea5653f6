#pragma once
// Node.js for trained automations when the device has none: the current
// long-term-support release from the Node.js distribution site, checked
// against the site's published SHA-256 list, unpacked with the system tar,
// test-started and moved into <home>/telvoro/node/<version>, without
// administrator rights.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <tuple>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace telvoro {

class HttpTransport;

// The setting that points the installation at a mirror of the distribution site.
inline constexpr std::string_view kNodeDistUrlEnv = "TELVORO_AGENT_NODE_DIST_URL";
inline constexpr std::string_view kDefaultNodeDistUrl = "https://nodejs.org/dist";

// The failure of a framework job, or of its Node.js installation, that the
// agent's stop cut short between two steps.
inline constexpr std::string_view kStoppingText = "the agent is stopping";

struct NodeToolchain {
    std::filesystem::path bin;
    std::filesystem::path node;
    std::filesystem::path npm;
    std::filesystem::path npx;
    std::string source;  // "user" or "telvoro"
};

// What this build downloads.
struct NodePlatform {
    std::string index_key;  // the release list's `files` entry for this device
    std::string platform;   // the platform part of the archive name
    std::string extension;
    std::string fallback_version;
    std::uint64_t size_mb = 0;
};

// A folder in which node, npm and npx are all regular files (links
// followed); source left empty for the caller.
std::optional<NodeToolchain> node_toolchain_in(const std::filesystem::path& bin);

// The build's platform, or none where Node.js publishes no build.
std::optional<NodePlatform> node_platform();
std::optional<NodePlatform> node_platform_for(std::string_view system, std::string_view processor);

// "v" and three dot-separated parts of 1 to 6 digits each.
std::optional<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>> parse_node_version(std::string_view text);

// Creates one folder (not its parents); an existing one is fine. Then the
// path, not followed through a link, must be a folder.
Status make_plain_folder(const std::filesystem::path& path);

// <home>/telvoro/node: one folder per installed release.
std::filesystem::path node_root_dir(const std::filesystem::path& home);
// Whether a Node.js bin folder is one of the agent's own installations.
bool is_own_node_install(const std::filesystem::path& home, const std::filesystem::path& bin);

// The distribution site from the setting (default the official one), without
// a trailing "/". Plain http is refused unless insecure URLs are allowed: the
// digest list comes from the same site, so over http it would prove nothing.
Result<std::string> node_dist_base();

// What the apps show before the user agrees to the installation.
nlohmann::json node_install_offer(const std::filesystem::path& home);

struct NodeInstallSetup {
    std::filesystem::path home;
    std::shared_ptr<HttpTransport> transport;  // none: nothing can be fetched
    std::string dist_base;                     // from node_dist_base()
    std::function<void(std::string_view line)> add_line;
    // Tests put a stand-in here; none: the system tar.
    std::optional<std::filesystem::path> tar_program;
    std::chrono::seconds tar_limit{600};
    std::chrono::seconds version_limit{30};
    // Ends the installation as failed: tar and the test start are killed; the
    // transport's transfers end on their own stop.
    std::stop_token stop;
};

// Installs the chosen release (or reuses it when already complete) and gives
// its toolchain with source "telvoro"; the error is the job's failure text.
Result<NodeToolchain> install_node(const NodeInstallSetup& setup);

}  // namespace telvoro
