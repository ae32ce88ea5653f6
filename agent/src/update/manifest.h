#pragma once
// The release manifest: what one channel's release holds for each build
// target, read from the published JSON document and checked before use.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace telvoro {

// One downloadable file: where it is, its SHA-256 and its size.
struct ReleaseFile {
    std::string url;
    std::string sha256;
    std::uint64_t size = 0;
};

// The agent binary of one build target, with the companion programs built for it.
struct ReleaseTarget : ReleaseFile {
    std::optional<ReleaseFile> vipd;        // tel-vipd
    std::optional<ReleaseFile> vip_helper;  // telvoro-vip ("vipHelper")
    std::optional<ReleaseFile> link;        // tel-link
};

struct Manifest {
    std::uint32_t schema = 1;
    std::string version;
    std::string channel;
    std::uint64_t issued = 0;
    std::optional<std::string> min_version;  // "minVersion"
    std::map<std::string, ReleaseTarget> targets;  // by name, in byte order
};

struct ManifestError {
    enum class Kind { NotJson, UnknownSchema, BadVersion, BadTarget };
    Kind kind = Kind::NotJson;
    std::string text;          // reader's message, version text or target name
    std::uint32_t schema = 0;  // for UnknownSchema
};

// The manifest when it is one JSON object of the expected shape (no key twice,
// nothing after it), schema 1, with release versions and well-formed entries;
// the first failing check decides the error.
std::expected<Manifest, ManifestError> parse_manifest(std::string_view bytes);

// "manifest not JSON: ...", "manifest schema 2 not understood",
// "manifest version \"1.2\" not semver", "manifest target x malformed".
std::string manifest_error_text(const ManifestError& error);

// An https URL, 64 hexadecimal digits (either case) and a size above 0.
bool check_file_entry(std::string_view url, std::string_view sha256, std::uint64_t size);

}  // namespace telvoro
