#pragma once
// A companion program checked against the signed release manifest kept beside it.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>

#include "base/error.h"
#include "core/companions.h"

namespace telvoro {

enum class Companion { Vipd, VipHelper, Link };

// "tel-vipd", "telvoro-vip", "tel-link".
std::string_view companion_file_name(Companion companion);

struct KeptManifestCheck {
    std::filesystem::path executable;
    std::string target;  // the build's release target
    std::span<const ReleasePublicKey> keys;
    Companion companion = Companion::Vipd;
};

struct KeptChecked {};
struct NothingKept {};
struct KeptRefusal {
    std::string text;
};
using KeptManifestResult = std::variant<KeptChecked, NothingKept, KeptRefusal>;

// "manifest.json" and "manifest.json.sig" in the executable's folder.
std::pair<std::filesystem::path, std::filesystem::path> kept_vipd_manifest_paths(
    const std::filesystem::path& executable);

KeptManifestResult check_kept_vipd_manifest(const KeptManifestCheck& check);

// The same for telvoro-vip on this build's target: none, or why it is refused.
std::optional<std::string> check_helper_kept_manifest(const std::filesystem::path& executable);

// What lies at a companion's path, looked at without following a link: a
// regular file with an execute bit, owned by root or by this user and
// writable by neither group nor others, is accepted; anything else there is
// refused.
enum class CompanionFile { Missing, Refused, Accepted };
CompanionFile check_companion_file(const std::filesystem::path& path);

// Whether the tel-link at `executable` may be run: an accepted file that
// matches the signed manifest kept beside it (one must be kept). The error's
// message is the refusal text.
Status check_link_program(const std::filesystem::path& executable, std::span<const ReleasePublicKey> keys);

}  // namespace telvoro
