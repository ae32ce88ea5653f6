/*
 * Stores and finds the files of held sessions: the JSON record, the socket and the log. A record
 * is written whole from a Meta, and read back only when the hid inside it matches its file name, a
 * check that the walk, the listing and the single read share. Folder access goes through a
 * SessionsFolder, and a bounded one gets stricter handling when the folder is created and when a
 * socket is chosen. The folder has to exist before records are written, since write_meta only
 * opens it.
 */
#include "sessions/records.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/files.h"
#include "base/json.h"
#include "core/identity.h"
#include "core/log.h"
#include "platform/run_as_owner.h"

namespace telvoro {

namespace fs = std::filesystem;

namespace {

// A Unix socket address on Linux has room for 108 bytes of path with its closing null, so 100 fits
// with some to spare.
constexpr std::size_t kMaxSocketPathBytes = 100;
constexpr off_t kHolderLogLimit = 262144;

// Members are added in the order they appear in the file. An absent exit code is written as null,
// while an absent claudeSessionId, title or sock is left out; parse_meta reads both forms back as
// absent.
OrderedJson meta_json(const Meta& meta) {
    OrderedJson json = OrderedJson::object();
    json["schema"] = meta.schema;
    json["hid"] = meta.hid;
    json["sessionId"] = meta.session_id;
    json["cli"] = meta.cli;
    if (meta.claude_session_id) json["claudeSessionId"] = *meta.claude_session_id;
    json["label"] = meta.label;
    if (!meta.title.empty()) json["title"] = meta.title;
    json["cwd"] = meta.cwd;
    json["origin"] = meta.origin;
    json["startedBy"] = meta.started_by;
    json["bypass"] = meta.bypass;
    json["holderPid"] = meta.holder_pid;
    json["childPid"] = meta.child_pid;
    json["startedAt"] = meta.started_at;
    json["lastActivity"] = meta.last_activity;
    json["state"] = meta.state;
    json["exitCode"] = meta.exit_code ? OrderedJson(*meta.exit_code) : OrderedJson(nullptr);
    json["clients"] = meta.clients;
    if (!meta.sock.empty()) json["sock"] = meta.sock;
    json["cols"] = meta.cols;
    json["rows"] = meta.rows;
    json["version"] = meta.version;
    return json;
}

// Reads one member into `field` when present; a wrong type is an error.
class MetaReader {
public:
    // Only a reference is kept, so the parsed JSON must outlive the reader.
    explicit MetaReader(const Json& json) : json_(json) {}

    // A missing member leaves the field at its default, and one of the wrong type does so too but
    // records an error.
    void text(const char* key, std::string& field) {
        if (const Json* v = find(key); v && check(v->is_string(), key)) field = v->get<std::string>();
    }
    void optional_text(const char* key, std::optional<std::string>& field) {
        const Json* v = find(key);
        if (!v || v->is_null()) return;
        if (check(v->is_string(), key)) field = v->get<std::string>();
    }
    void flag(const char* key, bool& field) {
        if (const Json* v = find(key); v && check(v->is_boolean(), key)) field = v->get<bool>();
    }
    template <class U>
    void unsigned_number(const char* key, U& field) {
        const Json* v = find(key);
        if (!v) return;
        // The range is compared in 64 bits before the cast, so a "cols" of 65536 is an error
        // instead of turning into 0. Negative and fractional numbers are not unsigned and fail as
        // well.
        const bool fits = v->is_number_unsigned() && v->get<std::uint64_t>() <= std::numeric_limits<U>::max();
        if (check(fits, key)) field = static_cast<U>(v->get<std::uint64_t>());
    }
    void exit_code(const char* key, std::optional<std::int32_t>& field) {
        const Json* v = find(key);
        if (!v || v->is_null()) return;
        // Large unsigned values need their own comparison: 18446744073709551615 read as a signed
        // number is -1, which would pass both signed bounds.
        const bool fits = v->is_number_integer() && v->get<std::int64_t>() >= std::numeric_limits<std::int32_t>::min() &&
                          (v->is_number_unsigned() ? v->get<std::uint64_t>() <= std::numeric_limits<std::int32_t>::max()
                                                   : v->get<std::int64_t>() <= std::numeric_limits<std::int32_t>::max());
        if (check(fits, key)) field = static_cast<std::int32_t>(v->get<std::int64_t>());
    }
    [[nodiscard]] const std::optional<std::string>& error() const { return error_; }

private:
    const Json* find(const char* key) const {
        const auto it = json_.find(key);
        return it == json_.end() ? nullptr : &*it;
    }
    bool check(bool ok, const char* key) {
        // The first error is kept, so the message names the earliest bad member in reading order,
        // even though the later ones are still read.
        if (!ok && !error_) error_ = fmt::format("member \"{}\" has the wrong type", key);
        return ok;
    }
    const Json& json_;
    std::optional<std::string> error_;
};

}  // namespace

std::string meta_file_text(const Meta& meta) { return to_pretty_json(meta_json(meta)); }

Result<Meta> parse_meta(std::string_view text) {
    auto parsed = parse_json(text, {.reject_duplicate_keys = true});
    if (!parsed) return std::unexpected(parsed.error());
    if (!parsed->is_object()) return fail("not a JSON object");
    Meta meta;
    MetaReader r(*parsed);
    r.unsigned_number("schema", meta.schema);
    r.text("hid", meta.hid);
    r.text("sessionId", meta.session_id);
    r.text("cli", meta.cli);
    r.optional_text("claudeSessionId", meta.claude_session_id);
    r.text("label", meta.label);
    r.text("title", meta.title);
    r.text("cwd", meta.cwd);
    r.text("origin", meta.origin);
    r.text("startedBy", meta.started_by);
    r.flag("bypass", meta.bypass);
    r.unsigned_number("holderPid", meta.holder_pid);
    r.unsigned_number("childPid", meta.child_pid);
    r.unsigned_number("startedAt", meta.started_at);
    r.unsigned_number("lastActivity", meta.last_activity);
    r.text("state", meta.state);
    r.exit_code("exitCode", meta.exit_code);
    r.unsigned_number("clients", meta.clients);
    r.text("sock", meta.sock);
    r.unsigned_number("cols", meta.cols);
    r.unsigned_number("rows", meta.rows);
    r.text("version", meta.version);
    // The reads above do not stop at an error, so this one check is what keeps a half-filled Meta
    // from being returned.
    if (r.error()) return fail(*r.error());
    return meta;
}

fs::path meta_path(const fs::path& dir, std::string_view hid) { return dir / fmt::format("{}.json", hid); }

// The file is named by the `hid` argument and not by `meta.hid`. The two must agree, or the
// readers here will pass the record over.
Status write_meta(const SessionsFolder& dir, std::string_view hid, const Meta& meta) {
    auto folder = dir.open();
    if (!folder) return std::unexpected(folder.error());
    return folder->replace_file(fmt::format("{}.json", hid), fmt::format("{}.json.tmp", hid), meta_file_text(meta),
                                0600);
}

namespace {

constexpr std::size_t kMaxRecordBytes = 1 << 20;

// The record `name` when it is readable and names itself: a record names
// the files it acts on, so only its own, by a holder id of the usual shape.
std::optional<Meta> read_own_record(const HomeFolder& folder, const std::string& name) {
    auto text = folder.read_file(name, kMaxRecordBytes);
    if (!text) return std::nullopt;
    auto meta = parse_meta(*text);
    // The name is compared with the hid inside, so a copy of a record under another name is not
    // listed as a second session.
    if (!meta || !is_record_hid(meta->hid) || name != meta->hid + ".json") return std::nullopt;
    return std::move(*meta);
}

}  // namespace

// The result is also false when the listing breaks off midway, and by then `each` may already have
// been given some records. Unreadable records are passed over and do not change the result.
bool walk_held_sessions(const SessionsFolder& dir, const std::function<bool(const std::string& hid)>& skip,
                        const std::function<void(Meta&&)>& each) {
    const auto folder = dir.open();
    if (!folder) return false;
    const auto walked = folder->each_entry([&](std::string_view name) {
        if (!name.ends_with(".json")) return;
        const std::string hid(name.substr(0, name.size() - 5));
        // A name no holder makes is never a record: passed over unread.
        if (!is_record_hid(hid) || (skip && skip(hid))) return;
        if (auto meta = read_own_record(*folder, std::string(name))) each(std::move(*meta));
    });
    return walked.has_value();
}

// A folder that cannot be opened gives an empty list, the same as one without records. Records
// with equal start times keep the folder's own order.
std::vector<Meta> list_held_sessions(const SessionsFolder& dir, const std::function<bool(const std::string& hid)>& skip) {
    std::vector<Meta> records;
    walk_held_sessions(dir, skip, [&records](Meta&& meta) { records.push_back(std::move(meta)); });
    std::ranges::stable_sort(records, std::greater<>{}, &Meta::started_at);
    return records;
}

RecordOutline outline_of(Meta&& meta) {
    return {std::move(meta.hid), std::move(meta.state), meta.started_at, meta.last_activity};
}

// The hid breaks ties, so two different sessions never compare as equal, and the order does not
// depend on how the folder lists its names.
bool NewerRecordFirst::operator()(const RecordOutline& a, const RecordOutline& b) const {
    if (a.started_at != b.started_at) return a.started_at > b.started_at;
    return a.hid < b.hid;
}

std::optional<Meta> read_held_session(const SessionsFolder& dir, const std::string& hid) {
    // The shape is checked before the hid becomes part of a file name, so text with slashes or
    // dots in it never reaches the folder.
    if (!is_record_hid(hid)) return std::nullopt;
    const auto folder = dir.open();
    if (!folder) return std::nullopt;
    return read_own_record(*folder, hid + ".json");
}

// Any other text, the empty default included, counts as not running.
bool is_running_state(std::string_view state) { return state == "running"; }

bool is_record_hid(std::string_view hid) { return is_uuid_text(hid); }

fs::path sessions_dir(const fs::path& home) {
    // A set variable replaces the whole path, and `home` then plays no part.
    const char* dir = std::getenv("TELVORO_SESSIONS_DIR");
    if (dir != nullptr && *dir != '\0') return dir;
    return home / ".telvoro" / "sessions";
}

// An unbounded folder is created and closed by its path. A bounded one is opened first and its
// mode is changed through that handle. Either way, failing to close the folder itself fails the
// call, while failing to close its parent is ignored.
Result<HomeFolder> open_sessions_dir(const SessionsFolder& dir) {
    if (!dir.bounded()) {
        std::error_code ec;
        fs::create_directories(dir.dir, ec);
        if (ec) return std::unexpected(Error::from_errno(ec.value()));
        if (::chmod(dir.dir.c_str(), 0700) != 0) return std::unexpected(Error::from_errno(errno));
        const fs::path parent = dir.dir.parent_path();
        if (parent.filename() == ".telvoro") (void)::chmod(parent.c_str(), 0700);
        return dir.open();
    }
    auto folder = dir.open(true);
    if (!folder) {
        const int err = folder.error().sys_errno;
        // These are the errors an open gives for a link it may not follow or for a file in a
        // folder's place. The new message names the path and the error number is kept for the
        // caller.
        if (err == ELOOP || err == ENOTDIR) {
            return std::unexpected(Error{fmt::format("{} leads through a link or a file", dir.dir.string()), err});
        }
        return std::unexpected(folder.error());
    }
    if (auto closed = folder->chmod("", 0700); !closed) return std::unexpected(closed.error());
    const fs::path parent = dir.dir.parent_path();
    if (parent.filename() == ".telvoro") {
        // The copy keeps the other settings of `dir`, so the parent is reached under the same
        // bounds.
        SessionsFolder above = dir;
        above.dir = parent;
        if (auto opened = above.open()) (void)opened->chmod("", 0700);
    }
    return folder;
}

Status ensure_sessions_dir(const SessionsFolder& dir) {
    auto folder = open_sessions_dir(dir);
    if (!folder) return std::unexpected(folder.error());
    return {};
}

std::string new_session_id() {
    // The kernel's generator: a holder that only needs its id so never sets
    // up the crypto library's generators, which cost it about 200 KiB.
    std::array<std::uint8_t, 16> b{};
    std::size_t got = 0;
    // The kernel may return fewer bytes than asked for or be interrupted, so the loop goes on
    // until all 16 are filled.
    while (got < b.size()) {
        const ssize_t n = ::getrandom(b.data() + got, b.size() - got, 0);
        if (n < 0 && errno == EINTR) continue;
        // When the kernel's generator fails, the whole id comes from the library instead, and the
        // bytes gathered so far are dropped.
        if (n <= 0) return new_uuid_v4();
        got += static_cast<std::size_t>(n);
    }
    // The high four bits become 4 and the low ones stay random: 0xAB turns into 0x4B.
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
    // The top two bits become 10, so 0xFF turns into 0xBF and the fourth group starts with 8, 9, a
    // or b.
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
    return fmt::format("{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
                       b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                       b[15]);
}

fs::path fallback_socket_dir() { return fallback_socket_dir(::geteuid()); }

fs::path fallback_socket_dir(uid_t uid) { return fmt::format("/tmp/telvoro-{}", uid); }

// A UUID with ".sock" takes 41 bytes and the slash one more, so a folder path of up to 58 bytes
// keeps its sockets inside, and a longer one sends them to the fallback.
Result<fs::path> holder_socket_path(const fs::path& dir, std::string_view hid, const fs::path& fallback) {
    const std::string name = fmt::format("{}.sock", hid);
    fs::path path = dir / name;
    if (path.native().size() <= kMaxSocketPathBytes) return path;
    // A folder that already exists is no error, as earlier holders of the same user share it;
    // whose it is gets checked next.
    if (::mkdir(fallback.c_str(), 0777) != 0 && errno != EEXIST) return std::unexpected(Error::from_errno(errno));
    // A folder planted there by someone else (or a link to one) is never used:
    // our socket would be theirs to replace.
    struct stat info {};
    if (::lstat(fallback.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != acting_uid()) {
        return fail(fmt::format("{} is not this user's folder", fallback.string()));
    }
    if (::chmod(fallback.c_str(), 0700) != 0) return std::unexpected(Error::from_errno(errno));
    return fallback / name;
}

fs::path session_socket_path(const Meta& meta, const fs::path& dir) {
    // A recorded path is taken as it is written; holder_socket_of adds the checks for a bounded
    // folder.
    if (!meta.sock.empty()) return meta.sock;
    return dir / fmt::format("{}.sock", meta.hid);
}

// Unbounded, the path alone is enough. Bounded, the result carries either the folder to reach the
// socket through or the refused mark, and the socket's name is rebuilt from the hid instead of
// being cut from the recorded path.
HolderSocket holder_socket_of(const Meta& meta, const SessionsFolder& dir) {
    HolderSocket socket(session_socket_path(meta, dir.dir));
    if (!dir.bounded()) return socket;
    socket.name = fmt::format("{}.sock", meta.hid);
    if (!is_record_hid(meta.hid)) {
        socket.refused = true;
    } else if (meta.sock.empty() || fs::path(meta.sock) == dir.dir / socket.name) {
        socket.folder = dir;
    } else {
        // The fallback folder carries the user's id in its name, so the owner's id is used when
        // there is one, as this process may run as another user.
        const uid_t user = dir.owner ? dir.owner->uid : ::geteuid();
        const fs::path fallback = fallback_socket_dir(user);
        if (fs::path(meta.sock) == fallback / socket.name) {
            SessionsFolder place(fallback, {}, dir.owner);
            place.acting_users_only = true;
            socket.folder = std::move(place);
        } else {
            socket.refused = true;
        }
    }
    return socket;
}

void append_holder_log_line(const fs::path& log_path, std::string_view message) {
    // A link in the log's place makes the open fail, and the line is then dropped.
    const UniqueFd fd(::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return;
    struct stat info {};
    // A file of exactly 262144 bytes is still added to, and one byte more empties it. Because the
    // file is open for appending, the next line then lands at its start and leaves no gap.
    if (::fstat(fd.get(), &info) == 0 && info.st_size > kHolderLogLimit) {
        // A log that cannot be cut goes on growing; the line is written anyway.
        [[maybe_unused]] const int cut = ::ftruncate(fd.get(), 0);
    }
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::system_clock::now().time_since_epoch());
    (void)write_all(fd.get(), fmt::format("{} {}\n", format_utc_time(now.count()), message));
}

// With links not followed, a link in the file's place is an error and not a way to some other
// file.
Result<std::string> read_session_file(const fs::path& path, std::size_t limit) {
    return read_file(path, {.max_bytes = limit, .follow_links = false});
}

}  // namespace telvoro
