#include "core/companions.h"

#include <sys/stat.h>

#include <cstdlib>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "core/layout.h"
#include "core/log.h"
#include "platform/command_line.h"

namespace telvoro {

namespace {

// The release signing key of the service's deployment (Ed25519 public key,
// 64 hexadecimal digits), given to the build as TELVORO_RELEASE_PUBLIC_KEY_HEX.
// Without it the agent trusts no release.
#ifdef TELVORO_RELEASE_PUBLIC_KEY_HEX
constexpr std::string_view kReleasePublicKeyHex = TELVORO_RELEASE_PUBLIC_KEY_HEX;
#else
constexpr std::string_view kReleasePublicKeyHex = "";
#endif
static_assert(kReleasePublicKeyHex.empty() || decode_release_key_hex(kReleasePublicKeyHex).has_value(),
              "TELVORO_RELEASE_PUBLIC_KEY_HEX must be 64 hexadecimal digits");

bool counts_as_set(const char* value) {
    return value != nullptr && value[0] != '\0' && std::string_view(value) != "0";
}

// The first command-line argument after the program name, from the kernel's
// copy of the command line.
std::optional<std::string> first_command_argument() {
    auto words = platform::own_command_line();
    if (!words || words->size() < 2) return std::nullopt;
    return std::move((*words)[1]);
}

std::optional<struct stat> stat_of(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return std::nullopt;
    return info;
}

// As a service the daemon runs with the service's rights, so a path from the
// environment must be one only the administrator could have put there.
bool service_may_run(const std::filesystem::path& candidate) {
    if (!is_root_owned_and_private(candidate)) return false;
    if (candidate == candidate.root_path()) return true;  // no folder above it
    return is_root_owned_and_private(candidate.parent_path());
}

std::optional<std::filesystem::path> from_environment() {
    const char* value = std::getenv("TEL_VIPD_BIN");
    if (value == nullptr) return std::nullopt;
    const std::filesystem::path candidate(value);
    if (running_as_service() && !service_may_run(candidate)) {
        static std::once_flag warned;
        std::call_once(warned, [&] {
            log_warn(fmt::format("TEL_VIPD_BIN={} ignored: as a service the agent takes only a root-owned "
                                 "tel-vipd no one else can write (R-9)",
                                 value));
        });
        return std::nullopt;
    }
    return candidate;
}

}  // namespace

bool running_as_service_given(const char* invocation_id, const char* xpc_service_name,
                              std::optional<std::string_view> first_argument) {
    return counts_as_set(invocation_id) || counts_as_set(xpc_service_name) || first_argument == "service";
}

bool running_as_service() {
    const auto first = first_command_argument();
    return running_as_service_given(std::getenv("INVOCATION_ID"), std::getenv("XPC_SERVICE_NAME"),
                                    first ? std::optional<std::string_view>(*first) : std::nullopt);
}

std::filesystem::path staged_vipd_path(const std::filesystem::path& state_dir) {
    return state_dir / "vipd" / "tel-vipd";
}

std::filesystem::path link_binary_path(const std::filesystem::path& daemon_path) {
    std::string text = daemon_path.native();
    // A trailing "/" is not a component.
    while (!text.empty() && text.back() == '/') text.pop_back();
    std::string folder;
    if (text.empty()) {
        folder = ".";  // the empty path or the root folder alone has no folder
    } else if (const auto slash = text.rfind('/'); slash != std::string::npos) {
        folder = text.substr(0, slash);
        while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
        if (folder.empty()) folder = "/";
    }
    if (folder.empty()) return "tel-link";
    if (folder.back() == '/') return folder + "tel-link";
    return folder + "/tel-link";
}

std::optional<std::filesystem::path> locate_vipd_binary(const InstallLayout& layout) {
    if (auto candidate = from_environment(); candidate && is_executable_file(*candidate)) return candidate;
    if (auto staged = staged_vipd_path(layout.state_dir); is_executable_file(staged)) return staged;
    for (auto path : {find_client_data_dir(layout) / "scripts" / "system" / "virtualip" / "bin" / "tel-vipd",
                      layout.virtualip_dir / "bin" / "tel-vipd"}) {
        if (is_executable_file(path)) return path;
    }
    return std::nullopt;
}

bool is_executable_file(const std::filesystem::path& path) {
    const auto info = stat_of(path);
    return info && S_ISREG(info->st_mode) && (info->st_mode & 0111) != 0;
}

bool is_root_owned_and_private(const std::filesystem::path& path) {
    const auto info = stat_of(path);
    return info && info->st_uid == 0 && (info->st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::vector<ReleasePublicKey> release_public_keys() {
    if (const auto key = decode_release_key_hex(kReleasePublicKeyHex)) return {*key};
    return {};
}

}  // namespace telvoro
