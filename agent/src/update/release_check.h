#pragma once
// A downloaded release checked end to end: the manifest's signature against
// the release keys, its shape, its channel, the build target's entry and, when
// given, the binary itself.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "core/companions.h"
#include "update/manifest.h"

namespace telvoro {

// The signature checked with `keys`, then the manifest parsed. The error text
// is "manifest signature malformed", "manifest signature invalid" or the
// manifest's own refusal (manifest_error_text).
Result<Manifest> verify_and_parse_manifest(std::string_view manifest, std::string_view signature_text,
                                           std::span<const ReleasePublicKey> keys);

struct ReleaseCheckRequest {
    std::filesystem::path manifest;
    std::filesystem::path signature;
    std::optional<std::string> channel;         // the manifest must be for this channel
    std::optional<std::string> target;          // the build's own target when none
    std::optional<std::filesystem::path> file;  // checked against the target's entry
};

struct CheckedRelease {
    std::string version;
    std::string target;
    std::string url;
};

// Reads both files and runs every check in order; the first failure's text is
// the error ("{path}: {kind of I/O error}", the manifest's refusals,
// "manifest is for channel {}, not {}", "manifest {} has no target {}", or the
// file's size or digest mismatch).
Result<CheckedRelease> check_release_files(const ReleaseCheckRequest& request,
                                           std::span<const ReleasePublicKey> keys);

}  // namespace telvoro
