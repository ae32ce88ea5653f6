#pragma once
// Where the hardware identifiers come from, and whether we run inside a
// container. Every file is read under a root folder so tests use fixture trees.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace telvoro::platform {

// Looks up one environment variable; none when it is not set.
using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;

// The process's own environment.
std::optional<std::string> process_env(std::string_view name);

struct HostRoot {
    std::filesystem::path root = "/";
    EnvLookup env = process_env;
};

// One hardware identifier source: its name (the one logged) and a reader that
// gives the raw, uncleaned text or none. Readers run only when asked.
struct HardwareIdSource {
    std::string name;
    std::function<std::optional<std::string>()> read;
};

// The sources of this system in the order they are asked.
std::vector<HardwareIdSource> hardware_id_sources(const HostRoot& host = {});

// The raw hardware identifiers of a Linux machine; none when unreadable.
std::optional<std::string> read_board_serial(const HostRoot& host);
std::optional<std::string> read_firmware_uuid(const HostRoot& host);
// The address of the first interface (in name order) that has a device behind it.
std::optional<std::string> read_network_adapter_address(const HostRoot& host);

// The IOPlatformUUID value from "ioreg -rd1 -c IOPlatformExpertDevice" output.
std::optional<std::string> parse_ioreg_platform_uuid(std::string_view text);
// Runs ioreg and parses its output; none when it cannot be started.
std::optional<std::string> read_macos_platform_uuid();

// True for the container runtime names ("docker", "podman", ...), compared exactly.
bool is_container_runtime_name(std::string_view name);

// The container signs of a Linux host (files, environment).
bool detect_container(const HostRoot& host = {});

// This machine runs the agent in a container: never on macOS, where there are
// none; asked once, as it cannot change while the agent runs.
bool in_container();
// Whether the signs point at Kubernetes in particular.
bool detect_kubernetes(const HostRoot& host = {});

}  // namespace telvoro::platform
