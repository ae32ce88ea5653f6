/*
 * Turns the bytes of a release manifest into a Manifest, or into the first reason to refuse it.
 * parse_manifest works in two passes: the read helpers walk the parsed JSON from document to
 * target to file entry, filling the result in place and handing up the first shape error as text;
 * then the filled result is checked for its schema, its versions and its entries. Only the second
 * pass looks at what the values mean, so a wrong type is reported ahead of an unknown schema. A
 * refused document yields no partly filled Manifest.
 */
#include "update/manifest.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "base/json.h"
#include "update/release_version.h"

namespace telvoro {

namespace {

// What went wrong while reading the document's shape.
using ShapeResult = std::expected<void, std::string>;

std::unexpected<std::string> shape_error(std::string text) { return std::unexpected(std::move(text)); }

// `where` names the object being read, for the message ("" for the top level).
std::string field_name(std::string_view where, std::string_view key) {
    // A nested entry's where already names its parent, so the path reads from the inside out: url
    // of vipd of target x.
    return where.empty() ? fmt::format("`{}`", key) : fmt::format("`{}` of {}", key, where);
}

// When the member is absent and not required, out keeps the value the caller put there and the
// read succeeds. A JSON null is a present member, so it fails as a wrong type.
ShapeResult read_string(const Json& object, std::string_view key, std::string_view where, std::string& out,
                        bool required) {
    const Json* value = json_member(object, key);
    if (value == nullptr) {
        return required ? shape_error(fmt::format("missing field {}", field_name(where, key))) : ShapeResult{};
    }
    if (!value->is_string()) {
        return shape_error(fmt::format("invalid type for {}: expected a string", field_name(where, key)));
    }
    out = value->get<std::string>();
    return {};
}

// An unsigned integer of `bits` bits (32 or 64); fractions and negatives are
// of the wrong type.
ShapeResult read_unsigned(const Json& object, std::string_view key, std::string_view where, unsigned bits,
                          std::uint64_t& out, bool required) {
    const Json* value = json_member(object, key);
    if (value == nullptr) {
        return required ? shape_error(fmt::format("missing field {}", field_name(where, key))) : ShapeResult{};
    }
    // For 64 bits the limit can't be exceeded and only the type test counts; for 32 bits
    // 4294967295 passes and 4294967296 is refused.
    const std::uint64_t max = bits == 32 ? std::numeric_limits<std::uint32_t>::max()
                                         : std::numeric_limits<std::uint64_t>::max();
    if (!value->is_number_unsigned() || value->get<std::uint64_t>() > max) {
        return shape_error(
            fmt::format("invalid value for {}: expected an unsigned {}-bit integer", field_name(where, key), bits));
    }
    out = value->get<std::uint64_t>();
    return {};
}

// Fills the part that agents and companions share; a ReleaseTarget is passed here as its
// ReleaseFile base. Members other than these three are ignored.
ShapeResult read_file_entry(const Json& object, std::string_view where, ReleaseFile& out) {
    if (!object.is_object()) return shape_error(fmt::format("invalid type for {}: expected an object", where));
    if (auto r = read_string(object, "url", where, out.url, true); !r) return r;
    if (auto r = read_string(object, "sha256", where, out.sha256, true); !r) return r;
    return read_unsigned(object, "size", where, 64, out.size, true);
}

// A companion entry: absent and null are the same.
ShapeResult read_companion(const Json& target, std::string_view key, std::string_view target_name,
                           std::optional<ReleaseFile>& out) {
    const Json* value = json_member(target, key);
    if (value == nullptr || value->is_null()) return {};
    // Read into a local first, so out stays empty unless the whole entry has the right shape.
    ReleaseFile file;
    if (auto r = read_file_entry(*value, fmt::format("`{}` of target {}", key, target_name), file); !r) return r;
    out = std::move(file);
    return {};
}

// The agent's own url, sha256 and size sit directly in the target object, with the companions as
// nested objects beside them, hence the same value for all four reads.
ShapeResult read_target(const std::string& name, const Json& value, ReleaseTarget& out) {
    if (auto r = read_file_entry(value, fmt::format("target {}", name), out); !r) return r;
    if (auto r = read_companion(value, "vipd", name, out.vipd); !r) return r;
    if (auto r = read_companion(value, "vipHelper", name, out.vip_helper); !r) return r;
    return read_companion(value, "link", name, out.link);
}

ShapeResult read_manifest(const Json& document, Manifest& out) {
    if (!document.is_object()) return shape_error("invalid type: expected a JSON object");
    // An absent schema leaves this at 1, which parse_manifest accepts.
    std::uint64_t schema = 1;
    if (auto r = read_unsigned(document, "schema", "", 32, schema, false); !r) return r;
    // Can't truncate: the read above was limited to 32 bits.
    out.schema = static_cast<std::uint32_t>(schema);
    if (auto r = read_string(document, "version", "", out.version, true); !r) return r;
    if (auto r = read_string(document, "channel", "", out.channel, true); !r) return r;
    if (auto r = read_unsigned(document, "issued", "", 64, out.issued, false); !r) return r;
    // Here null counts as absent, while for schema and issued it is an error. Past this test the
    // member exists, so the read below can fail only on its type.
    if (const Json* min = json_member(document, "minVersion"); min != nullptr && !min->is_null()) {
        std::string text;
        if (auto r = read_string(document, "minVersion", "", text, true); !r) return r;
        out.min_version = std::move(text);
    }
    const Json* targets = json_member(document, "targets");
    if (targets == nullptr) return shape_error("missing field `targets`");
    if (!targets->is_object()) return shape_error("invalid type for `targets`: expected an object");
    for (const auto& [name, value] : targets->items()) {
        // Indexing creates the map entry, which is then filled in place. A name can't come up
        // twice, because parse_manifest has the JSON reader refuse duplicate keys.
        if (auto r = read_target(name, value, out.targets[name]); !r) return r;
    }
    return {};
}

// Plain range tests, independent of the locale and well defined for bytes above 0x7f, which may be
// negative as char.
bool is_hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool file_entry_ok(const ReleaseFile& file) { return check_file_entry(file.url, file.sha256, file.size); }

// A companion that is absent passes; one that is present must meet the same rules as the agent's
// own entry, so one malformed companion refuses the target.
bool target_ok(const ReleaseTarget& target) {
    for (const auto* companion : {&target.vipd, &target.vip_helper, &target.link}) {
        if (*companion && !file_entry_ok(**companion)) return false;
    }
    return file_entry_ok(target);
}

// Between double quotes, with backslash escapes for quotes, backslashes and
// control characters, so a hostile text shows as what it is.
std::string quoted_form(std::string_view text) {
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // The continue in each case goes on with the next byte of the text, past the range tests
        // below.
        switch (c) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            case '\t': out += "\\t"; continue;
            case '\0': out += "\\0"; continue;
            default: break;
        }
        if (c < 0x20 || c == 0x7f) {
            out += fmt::format("\\u{{{:x}}}", c);
        } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
            // U+0080 to U+009F, the second row of control characters.
            out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[++i]));
        } else {
            // The bytes of other multi-byte characters pass through one by one and stay intact.
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

}  // namespace

bool check_file_entry(std::string_view url, std::string_view sha256, std::uint64_t size) {
    return url.starts_with("https://") && sha256.size() == 64 && std::ranges::all_of(sha256, is_hex_digit) &&
           size != 0;
}

std::expected<Manifest, ManifestError> parse_manifest(std::string_view bytes) {
    using Kind = ManifestError::Kind;
    // With a key given twice, which value counts would depend on the reader, so such a document is
    // refused outright.
    const auto document = parse_json(bytes, {.reject_duplicate_keys = true});
    if (!document) return std::unexpected(ManifestError{.kind = Kind::NotJson, .text = document.error().message});
    Manifest manifest;
    if (auto shape = read_manifest(*document, manifest); !shape) {
        return std::unexpected(ManifestError{.kind = Kind::NotJson, .text = shape.error()});
    }
    // Checked before versions and targets, whose rules here are those of schema 1.
    if (manifest.schema != 1) {
        return std::unexpected(ManifestError{.kind = Kind::UnknownSchema, .text = {}, .schema = manifest.schema});
    }
    // Only tests that the text parses; the Manifest keeps the original string.
    if (!parse_release_version(manifest.version)) {
        return std::unexpected(ManifestError{.kind = Kind::BadVersion, .text = manifest.version});
    }
    if (manifest.min_version && !parse_release_version(*manifest.min_version)) {
        return std::unexpected(ManifestError{.kind = Kind::BadVersion, .text = *manifest.min_version});
    }
    // The map is ordered by name, so of several malformed targets the first in byte order is
    // reported, wherever it stands in the document.
    for (const auto& [name, target] : manifest.targets) {
        if (!target_ok(target)) return std::unexpected(ManifestError{.kind = Kind::BadTarget, .text = name});
    }
    return manifest;
}

std::string manifest_error_text(const ManifestError& error) {
    using Kind = ManifestError::Kind;
    switch (error.kind) {
        case Kind::NotJson: return fmt::format("manifest not JSON: {}", error.text);
        case Kind::UnknownSchema: return fmt::format("manifest schema {} not understood", error.schema);
        // Serves both version and minVersion, as both failures carry the refused text.
        case Kind::BadVersion: return fmt::format("manifest version {} not semver", quoted_form(error.text));
        case Kind::BadTarget: return fmt::format("manifest target {} malformed", error.text);
    }
    // Reached only if kind holds a value outside the enumeration.
    return "manifest refused";
}

}  // namespace telvoro
