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
#include "base/files.h"
#include "base/text.h"
#include "core/log.h"

namespace telvoro {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kSupervisorLogCap = 4 * 1024 * 1024;
constexpr std::size_t kSupervisorLogMaxLines = 400;
constexpr std::size_t kSupervisorLogKeptLines = 200;

Result<UniqueFd> open_regular(const fs::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return std::unexpected(Error::from_errno(errno));
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return std::unexpected(Error::from_errno(errno));
    if (S_ISDIR(info.st_mode)) return std::unexpected(Error::from_errno(EISDIR));
    if (!S_ISREG(info.st_mode)) return std::unexpected(Error::from_errno(EINVAL));
    // Reads of a regular file never block; plain reads keep the code simple.
    ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
    return fd;
}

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
    out.key_fingerprint = fields[7].substr(5);
    out.worker_url = fields[8].substr(7);
    return out;
}

std::string vipd_key_fingerprint(std::string_view auth_key) {
    const Sha256Digest digest = sha256(auth_key);
    return hex_lower(std::span<const std::uint8_t>(digest.data(), 8));
}

Result<std::string> read_kept_file(const fs::path& path, std::size_t cap) {
    auto fd = open_regular(path);
    if (!fd) return std::unexpected(fd.error());
    return read_all(fd->get(), cap);
}

Result<LogTail> read_log_tail(const fs::path& path, std::size_t cap) {
    auto fd = open_regular(path);
    if (!fd) return std::unexpected(fd.error());
    struct stat info {};
    if (::fstat(fd->get(), &info) != 0) return std::unexpected(Error::from_errno(errno));
    const auto length = static_cast<std::uint64_t>(info.st_size);
    const std::uint64_t start = length > cap ? length - cap : 0;
    if (::lseek(fd->get(), static_cast<off_t>(start), SEEK_SET) < 0) return std::unexpected(Error::from_errno(errno));
    // Only what was there when we looked: the tail thread takes it from here.
    auto bytes = read_all(fd->get(), static_cast<std::size_t>(length - start));
    if (!bytes) return std::unexpected(bytes.error());
    return LogTail{std::move(*bytes), length};
}

void write_private_file(const fs::path& path, std::string_view bytes) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return;
    ::fchmod(fd.get(), 0600);
    (void)write_all(fd.get(), bytes);
}

void append_supervisor_log(const fs::path& path, std::string_view line, std::int64_t now_unix) {
    {
        UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NONBLOCK, 0666));
        if (!fd) return;
        (void)write_all(fd.get(), fmt::format("{} {}\n", format_utc_time(now_unix), line));
    }
    auto text = read_kept_file(path, kSupervisorLogCap);
    if (!text) return;
    std::string_view all = *text;
    if (all.ends_with('\n')) all.remove_suffix(1);
    std::vector<std::string_view> lines = split(all, '\n');
    if (lines.size() <= kSupervisorLogMaxLines) return;
    std::string kept;
    for (auto it = lines.end() - kSupervisorLogKeptLines; it != lines.end(); ++it) {
        kept += *it;
        kept += '\n';
    }
    fs::path temp = path;
    temp += ".tmp";
    (void)replace_file_via_temp(path, temp, kept, ReplaceOptions{.mode = 0666, .remove_temp_on_failure = true});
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
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f') squeezed += c;
    }
    return squeezed == "on";
}

void remove_vipd_pid_and_session(const VipdStatePaths& paths) {
    std::error_code ignored;
    fs::remove(paths.pid, ignored);
    fs::remove(paths.session, ignored);
}

}  // namespace telvoro
