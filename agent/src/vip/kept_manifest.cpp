/*
 * Decides whether a companion program may be trusted, by checking it against a signed release
 * manifest lying in its own folder. The check reads manifest and signature, verifies the
 * signature, looks up the entry for the build target and companion, and compares the program's
 * digest and size with it. Its result keeps "nothing kept" apart from a refusal, and both wrappers
 * turn either into a reason text. For the link program, the file's type, owner and mode are
 * examined before the manifest.
 */
#include "vip/kept_manifest.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "base/text.h"
#include "platform/platform.h"
#include "update/file_digest.h"
#include "update/manifest.h"
#include "update/manifest_signature.h"
#include "vip/vipd_files.h"

namespace telvoro {

namespace fs = std::filesystem;

namespace {

// A manifest is a few KiB; the limit only keeps a planted file from costing memory.
constexpr std::size_t kManifestCap = 1024 * 1024;

// Returns a reference into target, so the parsed manifest must outlive its use. The return after
// the switch serves values outside the enum.
const std::optional<ReleaseFile>& entry_of(const ReleaseTarget& target, Companion companion) {
    switch (companion) {
        case Companion::Vipd: return target.vipd;
        case Companion::VipHelper: return target.vip_helper;
        case Companion::Link: return target.link;
    }
    return target.vipd;
}

// Looks at the path without following a link, so a dangling link counts as present.
bool path_exists(const fs::path& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

}  // namespace

std::string_view companion_file_name(Companion companion) {
    switch (companion) {
        case Companion::Vipd: return "tel-vipd";
        case Companion::VipHelper: return "telvoro-vip";
        case Companion::Link: return "tel-link";
    }
    return "tel-vipd";
}

std::pair<fs::path, fs::path> kept_vipd_manifest_paths(const fs::path& executable) {
    fs::path folder = executable.parent_path();
    // A bare name such as "tel-link" has no parent path; the manifest is then looked for in the
    // current directory.
    if (folder.empty()) folder = ".";
    return {folder / "manifest.json", folder / "manifest.json.sig"};
}

KeptManifestResult check_kept_vipd_manifest(const KeptManifestCheck& check) {
    const auto [manifest_path, signature_path] = kept_vipd_manifest_paths(check.executable);
    auto manifest = read_kept_file(manifest_path, kManifestCap);
    auto signature = read_kept_file(signature_path, kManifestCap);
    // Only when neither file is found does this count as nothing kept. One file without the other,
    // or one that cannot be read, is a refusal, so deleting just the signature does not pass for a
    // missing manifest.
    if (!manifest || !signature) {
        if (path_exists(manifest_path) || path_exists(signature_path)) {
            return KeptRefusal{"its kept manifest or signature is unreadable"};
        }
        return NothingKept{};
    }
    // The signature is checked over the raw bytes before they are parsed, so nothing from an
    // unsigned manifest is acted on.
    if (auto verified = verify_manifest_signature(*manifest, utf8_lossy(*signature), check.keys); !verified) {
        return KeptRefusal{fmt::format("its kept manifest {}", signature_error_text(verified.error()))};
    }
    auto parsed = parse_manifest(*manifest);
    if (!parsed) return KeptRefusal{manifest_error_text(parsed.error())};
    const auto target = parsed->targets.find(check.target);
    // Null means the manifest lacks this target; a non-null pointer to an empty optional means the
    // target lacks this companion. Both end in the same refusal.
    const std::optional<ReleaseFile>* entry = target == parsed->targets.end() ? nullptr
                                                                              : &entry_of(target->second, check.companion);
    if (entry == nullptr || !entry->has_value()) {
        return KeptRefusal{fmt::format("its kept manifest names no {} for {}", companion_file_name(check.companion),
                                       check.target)};
    }
    if (auto ok = verify_staged_file(check.executable, (*entry)->sha256, (*entry)->size); !ok) {
        return KeptRefusal{fmt::format("it does not match its signed manifest ({})", ok.error().message)};
    }
    return KeptChecked{};
}

std::optional<std::string> check_helper_kept_manifest(const fs::path& executable) {
    // The check holds only a span of the keys, so they need a named owner that lives through the
    // call.
    const auto keys = release_public_keys();
    const auto result = check_kept_vipd_manifest(
        KeptManifestCheck{executable, std::string(platform::release_target()), keys, Companion::VipHelper});
    if (std::holds_alternative<NothingKept>(result)) return std::string("no signed manifest is kept beside it");
    if (const auto* refusal = std::get_if<KeptRefusal>(&result)) return refusal->text;
    return std::nullopt;
}

CompanionFile check_companion_file(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        // Errors other than these two, such as a denied folder, do not prove absence and count as
        // refused.
        return errno == ENOENT || errno == ENOTDIR ? CompanionFile::Missing : CompanionFile::Refused;
    }
    const bool owner_ok = st.st_uid == 0 || st.st_uid == ::geteuid();
    // Mode 0755 passes; 0775 fails because 0775 & 022 leaves 020, the group's write bit.
    if (S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0 && owner_ok && (st.st_mode & 022) == 0) {
        return CompanionFile::Accepted;
    }
    return CompanionFile::Refused;
}

Status check_link_program(const fs::path& executable, std::span<const ReleasePublicKey> keys) {
    switch (check_companion_file(executable)) {
        case CompanionFile::Missing: return fail(fmt::format("{} is not installed", executable.string()));
        case CompanionFile::Refused:
            return fail(fmt::format("{} is a link, not executable or writable by others", executable.string()));
        case CompanionFile::Accepted: break;
    }
    const auto result = check_kept_vipd_manifest(
        KeptManifestCheck{executable, std::string(platform::release_target()), keys, Companion::Link});
    std::string refusal;
    // A missing manifest is a refusal here, not a pass.
    if (std::holds_alternative<NothingKept>(result)) refusal = "no signed manifest is kept beside it";
    if (const auto* refused = std::get_if<KeptRefusal>(&result)) refusal = refused->text;
    if (refusal.empty()) return {};
    return fail(fmt::format("{} is refused (R-9): {}", executable.string(), refusal));
}

}  // namespace telvoro
