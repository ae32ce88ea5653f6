#pragma once
// The files of held sessions: the sessions folder, the socket path, the
// `Meta` record "<hid>.json" and the holder's own log "<hid>.log".

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "sessions/sessions_folder.h"

namespace telvoro {

// The record of one held session, in the order of its file.
struct Meta {
    std::uint32_t schema = 0;
    std::string hid;
    std::string session_id;  // "sessionId"
    std::string cli;
    std::optional<std::string> claude_session_id;  // "claudeSessionId", left out when none
    std::string label;
    std::string title;  // left out when empty
    std::string cwd;
    std::string origin;
    std::string started_by;  // "startedBy"
    bool bypass = false;
    std::uint32_t holder_pid = 0;
    std::uint32_t child_pid = 0;
    std::uint64_t started_at = 0;
    std::uint64_t last_activity = 0;
    std::string state;
    std::optional<std::int32_t> exit_code;  // null while running
    std::uint32_t clients = 0;
    std::string sock;  // left out when empty (the socket is at its default place)
    std::uint16_t cols = 0;
    std::uint16_t rows = 0;
    std::string version;
};

// The record as a JSON object text in field order; pretty for the file,
// compact for frames (which add their own members and sort the keys).
std::string meta_file_text(const Meta& meta);
// Every member optional; a duplicate, a member of the wrong type or a top
// level that is not an object is an error.
Result<Meta> parse_meta(std::string_view text);

// "<dir>/<hid>.json".
std::filesystem::path meta_path(const std::filesystem::path& dir, std::string_view hid);
// Replaces "<dir>/<hid>.json" through "<dir>/<hid>.json.tmp" and a rename.
Status write_meta(const SessionsFolder& dir, std::string_view hid, const Meta& meta);
// A holder id as holders make them: the shape of a UUID.
bool is_record_hid(std::string_view hid);
// Every readable record of the folder whose hid is its file's own name and
// has the usual shape, newest start first (stable). A record whose name
// `skip` (optional) names is passed over unread.
std::vector<Meta> list_held_sessions(const SessionsFolder& dir,
                                     const std::function<bool(const std::string& hid)>& skip = {});
// Each readable record of the folder that list_held_sessions takes, read
// whole one at a time in the folder's own order and handed to `each`; false
// when the folder could not be opened. A name of the folder is looked at
// only when it could be a record's, so a folder of any size costs a record
// and a buffer of names.
bool walk_held_sessions(const SessionsFolder& dir, const std::function<bool(const std::string& hid)>& skip,
                        const std::function<void(Meta&&)>& each);
// What a walk keeps of each record to order them and pick those to read
// whole, so a walk of many records of a megabyte holds one at a time.
struct RecordOutline {
    std::string hid;
    std::string state;
    std::uint64_t started_at = 0;
    std::uint64_t last_activity = 0;
};
RecordOutline outline_of(Meta&& meta);
// The order the walks keep records in: newer start first, then by hid.
struct NewerRecordFirst {
    bool operator()(const RecordOutline& a, const RecordOutline& b) const;
};
// The record of `hid` read whole; none when it is no longer a readable record of its own.
std::optional<Meta> read_held_session(const SessionsFolder& dir, const std::string& hid);
bool is_running_state(std::string_view state);

// TELVORO_SESSIONS_DIR when set and not empty, else "<home>/.telvoro/sessions".
std::filesystem::path sessions_dir(const std::filesystem::path& home);
// Creates the folder (and parents) and closes it to its owner; a parent named
// ".telvoro" is closed too, as far as that works. Beneath a home, no level may
// be a link: one there fails the start and nothing it leads to is changed.
Status ensure_sessions_dir(const SessionsFolder& dir);
// The same, giving the folder's handle.
Result<HomeFolder> open_sessions_dir(const SessionsFolder& dir);
// A random version-4 UUID text.
std::string new_session_id();

// "<dir>/<hid>.sock" when it fits a socket address, else the same name in
// `fallback`, a private folder of the user this thread acts as (see
// fallback_socket_dir); fails when that folder is not that user's.
Result<std::filesystem::path> holder_socket_path(const std::filesystem::path& dir, std::string_view hid,
                                                 const std::filesystem::path& fallback);
// Where the clients of the record's holder connect.
std::filesystem::path session_socket_path(const Meta& meta, const std::filesystem::path& dir);
// Where the fallback socket folder of this user lies ("/tmp/telvoro-<uid>").
std::filesystem::path fallback_socket_dir();
std::filesystem::path fallback_socket_dir(uid_t uid);
// Where the clients of the record's holder connect, as `dir` is reached.
// Across a boundary, a record's "sock" is taken only as "<hid>.sock" in the
// sessions folder or in the owner's fallback folder, where the holder itself
// puts it; anything else is refused unreached.
HolderSocket holder_socket_of(const Meta& meta, const SessionsFolder& dir);

// Appends "<UTC time> <message>\n" to the holder's log (mode 0600), starting
// the file afresh once it has grown past 256 KiB; a failed write is dropped.
void append_holder_log_line(const std::filesystem::path& log_path, std::string_view message);

// A file of the sessions folder through a non-blocking open that takes only a
// regular file of at most `limit` bytes (a FIFO or a folder planted there is
// an error, not a hang).
Result<std::string> read_session_file(const std::filesystem::path& path, std::size_t limit = 1 << 20);

}  // namespace telvoro
