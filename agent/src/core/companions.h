#pragma once
// Where the companion programs live, whether the agent runs as a service, and
// the keys release manifests are verified against.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace telvoro {

struct InstallLayout;

// True under a service manager: INVOCATION_ID or XPC_SERVICE_NAME set, not
// empty and not "0", or the program's first argument is "service".
bool running_as_service();
// The same rule over given facts (a variable that is not set is nullptr).
bool running_as_service_given(const char* invocation_id, const char* xpc_service_name,
                              std::optional<std::string_view> first_argument);

// state_dir/vipd/tel-vipd: where fetch-vipd and the self-update put the daemon.
std::filesystem::path staged_vipd_path(const std::filesystem::path& state_dir);

// "tel-link" in the folder of the daemon's path. Composes text only.
std::filesystem::path link_binary_path(const std::filesystem::path& daemon_path);

// The daemon's executable: TEL_VIPD_BIN (as a service only when root-owned and
// private, with its folder), the staged copy, then the install's copies.
std::optional<std::filesystem::path> locate_vipd_binary(const InstallLayout& layout);

// A regular file (links followed) with at least one execute bit.
bool is_executable_file(const std::filesystem::path& path);
// Owned by user 0 and writable by neither group nor others (links followed).
bool is_root_owned_and_private(const std::filesystem::path& path);

using ReleasePublicKey = std::array<std::uint8_t, 32>;

// 64 hexadecimal digits as a 32-byte key; none for anything else.
constexpr std::optional<ReleasePublicKey> decode_release_key_hex(std::string_view hex) {
    if (hex.size() != 64) return std::nullopt;
    const auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    ReleasePublicKey key{};
    for (std::size_t i = 0; i < key.size(); ++i) {
        const int high = nibble(hex[2 * i]);
        const int low = nibble(hex[2 * i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        key[i] = static_cast<std::uint8_t>(high * 16 + low);
    }
    return key;
}

// The Ed25519 keys release manifests must be signed with: the deployment's one
// key, or none when the build was given none (then no manifest verifies).
std::vector<ReleasePublicKey> release_public_keys();

}  // namespace telvoro
