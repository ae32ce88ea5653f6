#pragma once
// The virtual-IP daemon's files in the install's virtual-IP folder: their
// names, the session line that lets the next agent run adopt a daemon, and the
// small writers and readers the supervisor uses on them.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace telvoro {

struct VipdStatePaths {
    std::filesystem::path folder;
    std::filesystem::path pid;             // virtualip.pid
    std::filesystem::path session;         // virtualip.session
    std::filesystem::path log;             // virtualip.log
    std::filesystem::path log_err;         // virtualip.log.err (unused here)
    std::filesystem::path supervisor_log;  // virtualip-supervisor.log
    std::filesystem::path peers;
    std::filesystem::path lanlink;
    std::filesystem::path lumolink;        // lumolink.json
    std::filesystem::path status;          // virtualip.status.json
    std::filesystem::path leases;
    std::filesystem::path ctl;             // virtualip.ctl, the daemon's standard input
};

VipdStatePaths build_vipd_state_paths(const std::filesystem::path& folder);

// How the daemon routes: share, routing and access, as its command line takes them.
struct VipdRouting {
    std::string share;
    std::string routing = "choice";
    std::string access = "network";
    bool operator==(const VipdRouting&) const = default;
};

// The nine fields of virtualip.session.
struct VipdSessionLine {
    std::string user_id;
    std::string device_id;
    std::string session_id;
    std::string session_hash;
    VipdRouting routing;
    std::string key_fingerprint;
    std::string worker_url;
    bool operator==(const VipdSessionLine&) const = default;
};

// "user|device|session|hash|share|routing|access|auth=<fp>|worker=<url>", no line feed.
std::string format_vipd_session_line(const VipdSessionLine& line);
// The trimmed first line of the file's text; none unless it has exactly nine
// fields with the "auth=" and "worker=" prefixes.
std::optional<VipdSessionLine> parse_vipd_session_line(std::string_view text);

// The first 8 bytes of SHA-256 of the service's public auth key, 16 hex digits.
std::string vipd_key_fingerprint(std::string_view auth_key);

// A small file the agent keeps, through the one capped non-blocking reader and
// without following a link at the path: a FIFO, device or link planted there is
// unreadable, and a file larger than `cap` bytes fails with EFBIG.
Result<std::string> read_kept_file(const std::filesystem::path& path, std::size_t cap);

struct LogTail {
    std::string bytes;         // at most the last `cap` bytes
    std::uint64_t length = 0;  // the file's length when it was read
};
// The last `cap` bytes of a regular file at the path itself (no link followed).
Result<LogTail> read_log_tail(const std::filesystem::path& path, std::size_t cap);

// Replaces the file whole with the bytes, owner-only (0600), through a
// temporary file and a rename, so nothing planted at the path is written
// through. Errors are ignored.
void write_private_file(const std::filesystem::path& path, std::string_view bytes);

// Appends "<UTC time> <line>\n" (control characters blanked) to a regular file,
// never through a link; past 400 lines the file keeps its last 200. Errors are
// ignored.
void append_supervisor_log(const std::filesystem::path& path, std::string_view line, std::int64_t now_unix);

// Sets the permission bits to 0700.
Status make_owner_only(const std::filesystem::path& path);

// "on" exactly when the file reads "on" with all white space removed.
bool read_peers_switch(const std::filesystem::path& path);

// Removes the pid and session files (errors ignored).
void remove_vipd_pid_and_session(const VipdStatePaths& paths);

// Why a root agent leaves the virtual-IP folder (or the folder of the link
// processes' files) alone: another account could change it or a folder on its
// way, and the daemon and the link programs act there as root, by path. None
// when root alone can, and always none for an agent that does not run as root.
std::optional<std::string> virtualip_folder_refusal(const std::filesystem::path& folder);
// What the log adds to such a refusal: how a root agent gets a folder of root's.
inline constexpr std::string_view kRootsVirtualipFolderHint =
    "as root, the daemon and the link processes run only with a virtual-IP folder of root's alone: an install "
    "root such as /opt/telbon, or --telbon-root";

}  // namespace telvoro
