/*
 * Keeps the device's key, identity, pending enrolment and status as files in one state directory.
 * Writers all go through write_state_file, which replaces a file by way of a temporary one with
 * mode 0600. Readers go through read_state_bytes, which limits the size and does not follow links,
 * and they check what they read, so callers get a usable value or none. Files holding the key or
 * the lobby code have their mode repaired before each read. Nothing is cached between calls.
 */
#include "devicelumo/state_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "base/files.h"
#include "base/text.h"
#include "core/identity.h"
#include "core/log.h"
#include "platform/platform.h"

namespace telvoro::devicelumo {

namespace {

// Plain ASCII ranges, independent of the locale; bytes of a multi-byte UTF-8 character do not
// match.
bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool is_tag_char(char c) { return is_alnum(c) || c == '-' || c == '.' || c == ':' || c == '_'; }

// A missing member and one of another type both come back as an empty string, so callers validate
// the text and not its presence.
std::string string_member(const Json& object, const char* name) {
    auto it = object.find(name);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Status mode_owner_only(const fs::path& path, mode_t mode) {
    if (::chmod(path.c_str(), mode) != 0) return std::unexpected(Error::from_errno(errno));
    return {};
}

}  // namespace

fs::path resolve_state_dir(const std::optional<std::string>& option) {
    // An option that is given but blank selects the default directory and does not fall through to
    // the environment variable.
    if (option) {
        if (!trim(*option).empty()) return *option;
        return std::string(kDefaultStateDir);
    }
    const char* env = std::getenv("TELVORO_DEVICELUMO_STATE_DIR");
    if (env != nullptr && !trim(env).empty()) return env;
    return std::string(kDefaultStateDir);
}

Status create_state_dir(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected(Error::from_errno(ec.value()));
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) return std::unexpected(Error::from_errno(errno));
    // create_directories accepts a directory that already exists, so its mode is checked here:
    // 0755 becomes 0700, while one without group or other bits is left as it is.
    if ((st.st_mode & 077) != 0) return mode_owner_only(dir, 0700);
    return {};
}

Status write_state_file(const fs::path& path, std::string_view bytes) {
    // The temporary file goes into the target's own folder, so that moving it into place can stay
    // within one file system. For identity.json and pid 42 it is .identity.json.tmp42; the pid
    // keeps two processes from sharing one. A bare file name uses the current directory.
    const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
    const fs::path temp = folder / fmt::format(".{}.tmp{}", path.filename().string(), ::getpid());
    return replace_file_via_temp(path, temp, bytes,
                                 ReplaceOptions{.mode = 0600, .sync = platform::full_sync, .remove_temp_on_failure = true});
}

Status write_json_state_file(const fs::path& path, const OrderedJson& value) {
    return write_state_file(path, to_pretty_json(value) + "\n");
}

Status write_status_json(const fs::path& state_dir, const OrderedJson& document) {
    return write_json_state_file(state_dir / "status.json", document);
}

Result<std::string> read_state_bytes(const fs::path& path, std::size_t cap) {
    return read_file(path, {.max_bytes = cap, .follow_links = false});
}

// Callers cannot tell an absent file from a broken one; both mean there is nothing to use.
std::optional<Json> read_json_file(const fs::path& path) {
    auto bytes = read_state_bytes(path);
    if (!bytes) return std::nullopt;
    auto json = parse_json(*bytes);
    if (!json) return std::nullopt;
    return std::move(*json);
}

void repair_file_mode(const fs::path& path) {
    // Through a descriptor of the file itself: a link swapped in after a check
    // cannot carry the mode change to another file.
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    struct stat st {};
    // Only a regular file with group or other bits set is changed. Opening with O_NONBLOCK keeps a
    // FIFO at this path from blocking the service.
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 077) == 0) return;
    (void)::fchmod(fd.get(), 0600);
    log_warn("{} was readable by others - now 0600", path.string());
}

Result<DeviceKey> read_device_key_file(const fs::path& state_dir) {
    const fs::path path = state_dir / "device.key";
    repair_file_mode(path);
    // The limit lies above the 32 bytes expected, so that an overlong file cannot be cut down to a
    // valid-looking seed.
    auto bytes = read_state_bytes(path, 64);
    if (!bytes) return std::unexpected(bytes.error());
    // Must come before the copy below, which has no bound of its own and would run past the seed.
    if (bytes->size() != 32) return fail("device.key is not a 32-byte Ed25519 seed");
    Ed25519Seed seed{};
    std::ranges::copy(*bytes, seed.begin());
    return DeviceKey::from_seed(seed);
}

std::optional<DeviceKey> read_device_key(const fs::path& state_dir) {
    auto key = read_device_key_file(state_dir);
    if (!key) return std::nullopt;
    return std::move(*key);
}

Status write_device_key(const fs::path& state_dir, const DeviceKey& key) {
    const auto& seed = key.seed();
    // The raw 32 bytes without encoding or newline, just as read_device_key_file expects them.
    return write_state_file(state_dir / "device.key",
                            std::string_view(reinterpret_cast<const char*>(seed.data()), seed.size()));
}

std::optional<LumoIdentity> read_identity_file(const fs::path& state_dir) {
    auto json = read_json_file(state_dir / "identity.json");
    if (!json || !json->is_object()) return std::nullopt;
    LumoIdentity identity;
    // Lowercased before the check, so later comparisons with the server's id see one spelling. The
    // id is the only member that must be valid; the others may be empty.
    identity.device_id = to_lower_ascii(string_member(*json, "device_id"));
    if (!is_uuid_text(identity.device_id)) return std::nullopt;
    identity.company = string_member(*json, "company");
    identity.install_id = string_member(*json, "install_id");
    identity.public_key = string_member(*json, "public_key");
    // A negative number or a string is ignored, and the field keeps its default.
    if (auto it = json->find("enrolled_at"); it != json->end() && it->is_number_unsigned()) {
        identity.enrolled_at = it->get<std::uint64_t>();
    }
    return identity;
}

Status write_identity_file(const fs::path& state_dir, const LumoIdentity& identity) {
    OrderedJson doc;
    doc["device_id"] = identity.device_id;
    doc["company"] = identity.company;
    doc["install_id"] = identity.install_id;
    doc["public_key"] = identity.public_key;
    doc["enrolled_at"] = identity.enrolled_at;
    return write_json_state_file(state_dir / "identity.json", doc);
}

std::optional<PendingEnrolment> read_enrol_file(const fs::path& state_dir) {
    const fs::path path = state_dir / "enrol.json";
    repair_file_mode(path);
    auto json = read_json_file(path);
    if (!json || !json->is_object()) return std::nullopt;
    PendingEnrolment pending;
    const std::string lobby_code = string_member(*json, "lobby_code");
    pending.lobby_code = std::string(trim(lobby_code));
    // Without a well-formed code the whole file counts as absent, whatever name and tags it holds.
    if (!is_lobby_code(pending.lobby_code)) return std::nullopt;
    const std::string name = string_member(*json, "name");
    pending.name = first_utf8_chars(trim(name), 120);
    if (auto it = json->find("tags"); it != json->end() && it->is_array()) {
        // Joined and parsed again so that tags from the file obey the same rules as typed ones. A
        // single entry "a b" therefore becomes the two tags a and b.
        std::string joined;
        for (const auto& tag : *it) {
            if (!tag.is_string()) continue;
            if (!joined.empty()) joined += ',';
            joined += tag.get<std::string>();
        }
        pending.tags = parse_lumo_tags(joined);
    }
    return pending;
}

Status write_enrol_file(const fs::path& state_dir, const PendingEnrolment& pending) {
    OrderedJson doc;
    doc["lobby_code"] = pending.lobby_code;
    doc["name"] = pending.name;
    doc["tags"] = pending.tags;
    return write_json_state_file(state_dir / "enrol.json", doc);
}

void remove_enrol_file(const fs::path& state_dir) {
    std::error_code ignored;
    fs::remove(state_dir / "enrol.json", ignored);
}

void remove_state_files(const fs::path& state_dir) {
    // Each file is removed on its own, so one failure does not keep the others. status.json is
    // left, as it still has to tell why the service ended.
    for (const char* name : {"device.key", "identity.json", "enrol.json", "config.json"}) {
        std::error_code ignored;
        fs::remove(state_dir / name, ignored);
    }
}

std::vector<fs::path> secret_state_files(const fs::path& state_dir) {
    return {state_dir / "device.key", state_dir / "enrol.json", state_dir / "config.json"};
}

bool is_valid_install_id(std::string_view text) {
    return text.size() >= 8 && text.size() <= 128 && std::ranges::all_of(text, is_tag_char);
}

bool is_lobby_code(std::string_view text) {
    // Exactly 64 characters with no surrounding space, which is why read_enrol_file trims first.
    return text.size() == 64 && std::ranges::all_of(text, [](char c) { return is_alnum(c) || c == '_' || c == '-'; });
}

std::vector<std::string> parse_lumo_tags(std::string_view text) {
    std::vector<std::string> tags;
    std::size_t start = 0;
    // Runs one step past the end so that the last piece is closed like the others; the size test
    // comes first and keeps text[i] in range.
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i < text.size() && text[i] != ',' && text[i] != ' ' && text[i] != ';') continue;
        const std::string_view piece = trim(text.substr(start, i - start));
        // Moved on before any `continue`, so that a rejected piece does not become part of the
        // next one.
        start = i + 1;
        // Counts accepted tags, not pieces: "a,,b;a" yields a and b, as the empty piece and the
        // repeated a take no place.
        if (tags.size() >= 20) break;
        if (piece.empty() || piece.size() > 40 || !is_alnum(piece.front()) ||
            !std::ranges::all_of(piece, is_tag_char)) {
            continue;
        }
        if (std::ranges::find(tags, piece) != tags.end()) continue;
        tags.emplace_back(piece);
    }
    return tags;
}


}  // namespace telvoro::devicelumo
