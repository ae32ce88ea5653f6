#pragma once
// Where the companion programs live, whether the agent runs as a service, and
// the keys release manifests are verified against.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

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

// Whether this process has root's rights (effective user 0).
bool agent_runs_as_root();

// What root would run at `path` could have been put there by someone else:
// none when the file and every folder the kernel passes through to reach it
// (links followed, each link's own folder judged too) belong to root and no
// one else may write them (root's group counts as root, unless an access list
// names others), a sticky folder counting for root's own entries.
// Otherwise why not, naming the offending component.
std::optional<std::string> why_not_root_only(const std::filesystem::path& path);
// The same for a folder root searches for programs: it, and every folder on
// its way, root's and writable by no one else (a sticky one neither).
std::optional<std::string> why_not_root_only_folder(const std::filesystem::path& path);

// Whether a program may be started with the agent's own rights: always for a
// non-root agent; for root only a path no one else could have written, so
// the same path can be executed after this check. The error says why not.
Status may_run_with_agent_rights(const std::filesystem::path& path, bool as_root = agent_runs_as_root());

// The daemon's executable: TEL_VIPD_BIN (as a service only when root-owned and
// private, with its folder), the staged copy, then the install's copies. As
// root, a candidate someone else could have written is passed over with a
// warning (once per text), and a bare name is answered as "./name", so that
// what is started is what was judged.
std::optional<std::filesystem::path> locate_vipd_binary(const InstallLayout& layout,
                                                        bool as_root = agent_runs_as_root());

// A regular file (links followed) with at least one execute bit.
bool is_executable_file(const std::filesystem::path& path);
// Owned by user 0 and writable by no one else, as judged above (links followed).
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
