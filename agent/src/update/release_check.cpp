/*
 * Takes a downloaded release from files on disk to a checked result: read the manifest and its
 * signature, verify, parse, then match channel, target and optionally the binary. Each step relies
 * on the one before it, and the first failure ends the run with its text. Nothing from the
 * manifest is used until its signature has verified.
 */
#include "update/release_check.h"

#include <fmt/format.h>

#include "base/files.h"
#include "platform/platform.h"
#include "update/file_digest.h"
#include "update/manifest_signature.h"

namespace telvoro {

namespace {

// Puts the path in front of the error, so the message tells which of the two input files could not
// be read.
Result<std::string> read_input(const std::filesystem::path& path) {
    auto bytes = read_file(path);
    if (!bytes) return fail(fmt::format("{}: {}", path.native(), io_error_words(bytes.error().sys_errno)));
    return bytes;
}

}  // namespace

Result<Manifest> verify_and_parse_manifest(std::string_view manifest, std::string_view signature_text,
                                           std::span<const ReleasePublicKey> keys) {
    // Must stay ahead of the parsing, so that only bytes signed by one of the keys reach the JSON
    // reader.
    if (auto verified = verify_manifest_signature(manifest, signature_text, keys); !verified) {
        return fail(fmt::format("manifest {}", signature_error_text(verified.error())));
    }
    auto parsed = parse_manifest(manifest);
    if (!parsed) return fail(manifest_error_text(parsed.error()));
    // Moved out because the parser's result has a different error type and can't be returned as it
    // is.
    return std::move(*parsed);
}

Result<CheckedRelease> check_release_files(const ReleaseCheckRequest& request,
                                           std::span<const ReleasePublicKey> keys) {
    const std::string target_name = request.target.value_or(std::string(platform::release_target()));
    const auto manifest_bytes = read_input(request.manifest);
    if (!manifest_bytes) return std::unexpected(manifest_bytes.error());
    // The signature's bytes are taken as they are: anything that is not ASCII
    // base64 is refused as malformed, which replacing bad UTF-8 would also give.
    const auto signature_text = read_input(request.signature);
    if (!signature_text) return std::unexpected(signature_text.error());

    auto manifest = verify_and_parse_manifest(*manifest_bytes, *signature_text, keys);
    if (!manifest) return std::unexpected(manifest.error());
    // A valid signature doesn't tell channels apart: a manifest signed for another channel
    // verifies just as well, so the name is compared here. Without a requested channel, any is
    // accepted.
    if (request.channel && manifest->channel != *request.channel) {
        return fail(fmt::format("manifest is for channel {}, not {}", manifest->channel, *request.channel));
    }
    const auto target = manifest->targets.find(target_name);
    if (target == manifest->targets.end()) {
        return fail(fmt::format("manifest {} has no target {}", manifest->version, target_name));
    }
    // Checks the agent binary's size and digest only; the target's companions are not looked at.
    if (request.file) {
        if (auto checked = verify_download(*request.file, target->second); !checked) {
            return std::unexpected(checked.error());
        }
    }
    return CheckedRelease{.version = manifest->version, .target = target_name, .url = target->second.url};
}

}  // namespace telvoro
