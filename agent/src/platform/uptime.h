#pragma once
// The kernel's boot time and the system's uptime, read from /proc under a
// root folder that tests replace with a fixture tree.

#include <cstdint>
#include <filesystem>
#include <optional>

namespace telvoro::platform {

// Unix seconds of the last boot: "btime" of root/proc/stat.
std::optional<std::uint64_t> boot_time(const std::filesystem::path& root = "/");

// Seconds since boot at Unix time `now`: now minus the boot time; without a
// readable boot time the whole seconds of root/proc/uptime; else 0.
std::uint64_t uptime_seconds(std::uint64_t now, const std::filesystem::path& root = "/");

}  // namespace telvoro::platform
