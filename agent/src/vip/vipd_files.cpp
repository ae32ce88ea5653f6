/*
 * Maps a folder to the paths the daemon and its supervisor use, and reads, writes and trims the
 * small files among them. The session line has a writer and a matching reader, so a later agent
 * run can tell whose daemon it has found. Whole-file writes go to a temporary name that is renamed
 * into place, while the supervisor log is appended to first and cut back afterwards. No state is
 * kept between calls.
 */
#include "vip/vipd_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/file_open.h"
#include "base/files.h"
#include "base/text.h"
#include "core/companions.h"
#include "core/log.h"
#include "core/state_folder.h"

namespace telvoro {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kSupervisorLogCap = 4 * 1024 * 1024;
constexpr std::size_t kSupervisorLogMaxLines = 400;
// Half the limit, so that rewrites stay rare: the 401st line cuts the log to 200, and 200 more fit
// before the next cut.
constexpr std::size_t kSupervisorLogKeptLines = 200;

}  // namespace

VipdStatePaths build_vipd_state_paths(const fs::path& folder) {
    return VipdStatePaths{
        .folder = folder,
        .pid = folder / "virtualip.pid",
        .session = folder / "virtualip.session",
        .log = folder / "virtualip.log",
        .log_err = folder / "virtualip.log.err",
        .supervisor_log = folder / "virtualip-supervisor.log",
        .peers = folder / "peers",
        .lanlink = folder / "lanlink",
        .lumolink = folder / "lumolink.json",
        .status = folder / "virtualip.status.json",
        .leases = folder / "leases",
        .ctl = folder / "virtualip.ctl",
    };
}

std::string format_vipd_session_line(const VipdSessionLine& l) {
    // Values go in as they are, so none may hold a '|': the reader would count a tenth field and
    // reject the line.
    return fmt::format("{}|{}|{}|{}|{}|{}|{}|auth={}|worker={}", l.user_id, l.device_id, l.session_id,
                       l.session_hash, l.routing.share, l.routing.routing, l.routing.access, l.key_fingerprint,
                       l.worker_url);
}

std::optional<VipdSessionLine> parse_vipd_session_line(std::string_view text) {
    const auto end = text.find('\n');
    const std::string_view line = trim(text.substr(0, end));
    if (line.empty()) return std::nullopt;
    const auto fields = split(line, '|');
    if (fields.size() != 9) return std::nullopt;
    if (!fields[7].starts_with("auth=") || !fields[8].starts_with("worker=")) return std::nullopt;
    VipdSessionLine out;
    out.user_id = fields[0];
    out.device_id = fields[1];
    out.session_id = fields[2];
    out.session_hash = fields[3];
    out.routing = VipdRouting{std::string(fields[4]), std::string(fields[5]), std::string(fields[6])};
    // 5 and 7 are the lengths of the prefixes checked above, so neither substr can start past the
    // end; a bare "auth=" gives an empty fingerprint.
    out.key_fingerprint = fields[7].substr(5);
    out.worker_url = fields[8].substr(7);
    return out;
}

std::string vipd_key_fingerprint(std::string_view auth_key) {
    const Sha256Digest digest = sha256(auth_key);
    // The text is compared with the one in a stored session line, so another length or letter case
    // here would make try_adopt stop a running daemon instead of adopting it.
    return hex_lower(std::span<const std::uint8_t>(digest.data(), 8));
}

Result<std::string> read_kept_file(const fs::path& path, std::size_t cap) {
    return read_file(path, {.max_bytes = cap, .follow_links = false});
}

Result<LogTail> read_log_tail(const fs::path& path, std::size_t cap) {
    // Only what was there when we looked: the tail thread takes it from here.
    auto tail = read_file_tail(path, cap, {.follow_links = false});
    if (!tail) return std::unexpected(tail.error());
    // The length counts from the start of the file, not of the tail: a 10 MiB log read with an 8
    // MiB cap gives 8 MiB of bytes and a length of 10 MiB.
    return LogTail{std::move(tail->bytes), tail->length};
}

void write_private_file(const fs::path& path, std::string_view bytes) {
    // Written beside the file and renamed over it: a link or a FIFO planted at
    // the path is replaced, never written through or waited on.
    const fs::path temp = path.parent_path() / fmt::format(".{}.{}.tmp", path.filename().string(), ::getpid());
    (void)replace_file_via_temp(path, temp, bytes, ReplaceOptions{.mode = 0600, .remove_temp_on_failure = true});
}

namespace {

// The lines to keep of a supervisor log past its limit, or none while it is short.
std::optional<std::string> supervisor_log_to_keep(const fs::path& path) {
    auto text = read_kept_file(path, kSupervisorLogCap);
    // A view into either text or tail, which is why both are declared out here and outlive the
    // branches.
    std::string_view all;
    std::optional<LogTail> tail;
    if (text) {
        all = *text;
    } else {
        // Larger than the cap: its end is enough to keep the last lines.
        if (text.error().sys_errno != EFBIG) return std::nullopt;
        auto end = read_log_tail(path, kSupervisorLogCap);
        if (!end) return std::nullopt;
        tail = std::move(*end);
        all = tail->bytes;
        // The tail may begin in the middle of a line, so everything up to the first line feed is
        // dropped.
        const auto first_end = all.find('\n');
        all.remove_prefix(first_end == std::string_view::npos ? all.size() : first_end + 1);
    }
    // Without this the final line feed would count as one more, empty line.
    if (all.ends_with('\n')) all.remove_suffix(1);
    std::vector<std::string_view> lines = split(all, '\n');
    // A log over the byte cap is rewritten even with few lines; otherwise it would stay over the
    // cap.
    if (lines.size() <= kSupervisorLogMaxLines && !tail) return std::nullopt;
    std::string kept;
    // With 401 lines first is 201, which keeps the last 200; a tail of 150 long lines is kept
    // whole.
    const std::size_t first = lines.size() > kSupervisorLogKeptLines ? lines.size() - kSupervisorLogKeptLines : 0;
    for (std::size_t i = first; i < lines.size(); ++i) {
        kept += lines[i];
        kept += '\n';
    }
    return kept;
}

}  // namespace

void append_supervisor_log(const fs::path& path, std::string_view line, std::int64_t now_unix) {
    {
        // Never through a link, and only into a regular file: a FIFO planted at
        // the path would otherwise take the supervisor's lines, or hold it.
        UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY,
                           0666));
        if (!fd) return;
        struct stat info {};
        // A FIFO that has a reader does open, so the type is checked on the descriptor, which a
        // rename at the path cannot change.
        if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return;
        // One entry per line, whatever a session id read back from a file holds.
        (void)write_all(fd.get(), fmt::format("{} {}\n", format_utc_time(now_unix), replace_control_chars(line)));
    }
    // The block above has closed the descriptor by now, so no append is pending on the file that
    // may be replaced.
    const auto kept = supervisor_log_to_keep(path);
    if (!kept) return;
    fs::path temp = path;
    temp += ".tmp";
    (void)replace_file_via_temp(path, temp, *kept, ReplaceOptions{.mode = 0666, .remove_temp_on_failure = true});
}

Status make_owner_only(const fs::path& path) {
    if (::chmod(path.c_str(), 0700) != 0) return std::unexpected(Error::from_errno(errno));
    return {};
}

bool read_peers_switch(const fs::path& path) {
    auto text = read_kept_file(path, 4096);
    if (!text) return false;
    std::string squeezed;
    for (char c : *text) {
        // Inner white space goes too, so "o n" counts as on; case is kept, so "ON" does not.
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f') squeezed += c;
    }
    return squeezed == "on";
}

void remove_vipd_pid_and_session(const VipdStatePaths& paths) {
    // The error_code overload does not throw, so a failure on the pid file still lets the session
    // file be removed.
    std::error_code ignored;
    fs::remove(paths.pid, ignored);
    fs::remove(paths.session, ignored);
}

std::optional<std::string> virtualip_folder_refusal(const fs::path& folder) {
    if (!agent_runs_as_root()) return std::nullopt;
    const auto why = folder_not_roots_alone(folder);
    if (!why) return std::nullopt;
    return fmt::format("the agent runs as root and {} is not root's alone: {}", folder.string(), *why);
}

}  // namespace telvoro
