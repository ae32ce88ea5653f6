// Starting the daemon: the session, the manifest check, its folder, the usage
// probe, its command line and environment, its log and control pipe.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <system_error>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/text.h"
#include "core/companions.h"
#include "core/log.h"
#include "platform/spawn.h"
#include "vip/kept_manifest.h"
#include "vip/vipd_supervisor_impl.h"

// POSIX leaves this declaration to the program; environment_with reads the agent's own environment
// through it.
extern char** environ;

namespace telvoro::vipd_detail {

namespace fs = std::filesystem;

namespace {

// Shared by the whole process, so the warning about an unchecked start is given once and not once
// per start.
std::atomic<bool> unchecked_warned{false};

// Doubles base up to `times` times, never beyond cap. With a base of 5 s and a cap of 60 s, 0 to 4
// failures give 5, 10, 20, 40 and 60 s. The limit of 16 rounds and the stop at cap keep the
// product from growing without end.
milliseconds doubled(milliseconds base, std::uint32_t times, milliseconds cap) {
    milliseconds delay = base;
    for (std::uint32_t i = 0; i < std::min<std::uint32_t>(times, 16) && delay < cap; ++i) delay *= 2;
    return std::min(delay, cap);
}

// How the daemon takes its session secrets.
enum class SecretsWay { Environment, CommandLine };

// Runs the daemon without arguments and reads its usage text from standard error; the exit status
// plays no part. Only a text that names both the usage line and TEL_VIP_AUTH proves that the
// secrets can go through the environment. A probe that cannot start or times out is an error, not
// a guess at either way.
Result<SecretsWay> probe_usage(const fs::path& executable, milliseconds limit) {
    SpawnOptions options;
    options.program = executable.string();
    options.set_env["TEL_VIP_PEERS"] = std::nullopt;
    auto run = run_piped(std::move(options), {}, limit);
    if (!run) return std::unexpected(run.error());
    if (run->timed_out) {
        return fail(fmt::format("it did not answer its usage probe within {} s", whole_seconds(limit)));
    }
    const std::string_view err = run->err;
    if (err.find("usage: tel-vipd") != std::string_view::npos && err.find("TEL_VIP_AUTH") != std::string_view::npos) {
        return SecretsWay::Environment;
    }
    return SecretsWay::CommandLine;
}

// Whether the descriptor is a file of this kind that this user owns.
bool is_own(int fd, mode_t kind) {
    // Asks the open descriptor and not the path, so the answer holds for the very file in use even
    // if the name changes meanwhile.
    struct stat info {};
    return ::fstat(fd, &info) == 0 && (info.st_mode & S_IFMT) == kind && info.st_uid == ::geteuid();
}

// The daemon's control pipe, opened read-write so that opening never waits
// for a reader; the daemon gets a duplicate of the same end. Whatever was at
// the name is replaced, and only the pipe made here is used: a link or another
// file slipped in meanwhile is not.
UniqueFd make_control_pipe(const fs::path& path) {
    std::error_code ignored;
    fs::remove(path, ignored);
    // mkfifo fails if something is still at the name or has come back, so an existing file is
    // never taken over as the pipe.
    if (::mkfifo(path.c_str(), 0600) != 0) return UniqueFd();
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY));
    if (!fd || !is_own(fd.get(), S_IFIFO)) return UniqueFd();
    return fd;
}

// The daemon's log: a regular file at the path itself, owner-only. A FIFO
// planted there would hold the supervisor on its open; a link would send the
// daemon's output elsewhere.
Result<UniqueFd> open_daemon_log(const fs::path& path) {
    // With O_NONBLOCK, opening a FIFO that has no reader fails at once instead of waiting. The
    // mode counts only for a file created here, hence the fchmod below for one that already
    // existed.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY,
                       0600));
    if (!fd) return std::unexpected(Error::from_errno(errno));
    if (!is_own(fd.get(), S_IFREG)) return std::unexpected(Error{"not a regular file of this user", EINVAL});
    // The daemon shares this open file; it writes with ordinary blocking writes.
    ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
    ::fchmod(fd.get(), 0600);
    return fd;
}

// Copies the agent's environment with the changes applied: a value sets the name, nullopt removes
// it. Inherited entries with a changed name are dropped first and the new ones added after, so no
// old value is left beside a new one.
std::vector<std::string> environment_with(const std::vector<std::pair<std::string, std::optional<std::string>>>& changes) {
    std::vector<std::string> out;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        // Cut at the first equals sign, so "A=b=c" has the name "A"; an entry without one is all
        // name.
        const std::string_view name = text.substr(0, text.find('='));
        bool replaced = false;
        for (const auto& change : changes) replaced = replaced || change.first == name;
        if (!replaced) out.emplace_back(text);
    }
    for (const auto& [name, value] : changes) {
        if (value) out.push_back(name + "=" + *value);
    }
    return out;
}

}  // namespace

Result<pid_t> spawn_vipd(const VipdLaunch& launch) {
    platform::SessionSpawn spawn{.executable = launch.executable.string(),
                                 .argv = {launch.executable.string()},
                                 .env = environment_with(launch.env),
                                 .stdin_fd = launch.stdin_fd,
                                 .output_fd = launch.output_fd};
    // The path stays as argv[0]; the daemon's own arguments follow it.
    spawn.argv.insert(spawn.argv.end(), launch.args.begin(), launch.args.end());
    return platform::spawn_in_new_session(spawn);
}

// Gets the session the due start asks for. When it returns nullopt it has filled both error_text
// and notice_out, and start_due relies on that when it dereferences the notice.
std::optional<VipdSession> Supervisor::session_for(StartKind kind, std::string& error_text,
                                                   std::optional<VipdRefusalNotice>& notice_out) {
    if (!config_.session_source) {
        error_text = "no session source";
        notice_out = VipdRefusalNotice{{BridgeRefusal::Transient{TransientCause::ServerError, std::nullopt}}, false};
        return std::nullopt;
    }
    VipdSessionResult<VipdSession> got = kind == StartKind::Current ? config_.session_source->current_session(stop_)
                                                                     : config_.session_source->remint_session(stop_);
    if (got) {
        if (kind != StartKind::Current) ++remints_;
        return *got;
    }
    // RemintOrLast falls back to the session of an earlier start when the service could not be
    // asked or gave no session. After a refusal it does not, since the service has then judged the
    // request itself.
    if (kind == StartKind::RemintOrLast && got.error().kind != VipdSessionError::Kind::Refused && last_session_) {
        ++remints_;
        return *last_session_;
    }
    error_text = got.error().text();
    notice_out = got.error().notice();
    return std::nullopt;
}

// Plans the next try with a growing delay. Only the first failure in a row is logged and sent as a
// notice; later ones just raise the count, so a long outage does not fill the log.
void Supervisor::wait_without_session(const std::string& error_text, const VipdRefusalNotice& refusal) {
    const milliseconds delay = doubled(t_.no_session_base, due_.failures, t_.no_session_max);
    if (due_.failures == 0) {
        log_warn("tel-vipd not started: {} - trying again in {} s", replace_control_chars(error_text),
                 whole_seconds(delay));
        notice(VipdNotice{VipdNotice::Kind::Refusal, 0, {}, refusal});
    }
    make_due(due_.cause, due_.kind, delay, due_.failures + 1, fmt::format("no_session: {}", error_text));
}

void Supervisor::fail_start(const std::string& error) {
    log_warn("tel-vipd could not be started ({}): {}", config_.executable.string(), error);
    supervisor_log(fmt::format("tel-vipd could not be started: {}", error));
    // The delay is fixed and the failure count returns to 0, as that count drives only the growing
    // waits for a session.
    make_due(due_.cause, StartKind::Current, t_.not_started_delay, 0, fmt::format("not_started: {}", error));
}

// The daemon's folder is one another account could change: nothing is done
// there, the supervisor's own log included, and the log is told once.
void Supervisor::refuse_start(const std::string& why) {
    // Compared by text: the same reason on the next try stays quiet, a different one is logged.
    if (why != refusal_said_) {
        log_error("tel-vipd is not started: {} ({})", why, kRootsVirtualipFolderHint);
        refusal_said_ = why;
    }
    make_due(due_.cause, StartKind::Current, t_.not_started_delay, 0, fmt::format("not_started: {}", why));
}

// Runs the checks in a fixed order: folder, executable, session, kept manifest, then launch. Each
// failing step plans the next try itself and returns, so nothing later runs on a start already
// given up.
void Supervisor::start_due() {
    if (auto refused = virtualip_folder_refusal(config_.paths.folder)) {
        refuse_start(*refused);
        return;
    }
    // The folder passed, so a later refusal is logged again even if its reason is the same as
    // before.
    refusal_said_.clear();
    // Judged before every start: a path only root can change cannot be swapped
    // before the probe and the start below run it by name.
    if (auto allowed = may_run_with_agent_rights(config_.executable); !allowed) {
        fail_start(allowed.error().message);
        return;
    }
    std::string error_text;
    std::optional<VipdRefusalNotice> refusal;
    auto session = session_for(due_.kind, error_text, refusal);
    // Ended by the supervisor's end: nothing to report or to try again.
    if (stop_.stop_requested()) {
        // Idle without a new due start; a session that arrived together with the stop is not used.
        phase_ = Phase::Idle;
        return;
    }
    if (!session) {
        wait_without_session(error_text, *refusal);
        return;
    }
    // Kept before the launch is known to work, as the fallback for a later RemintOrLast start.
    last_session_ = *session;

    // Only the staged executable is held against a kept manifest. A refusal stops the start before
    // even the usage probe runs the file; a missing manifest lets it go on with one warning.
    if (config_.staged && config_.executable == *config_.staged) {
        const auto checked = check_kept_vipd_manifest(
            KeptManifestCheck{config_.executable, config_.release_target, config_.release_keys, Companion::Vipd});
        if (const auto* refused = std::get_if<KeptRefusal>(&checked)) {
            log_error("tel-vipd {} is NOT started: {} (R-9; a reinstall, or the next update check while this "
                      "version is its channel's, puts the signed one back)",
                      config_.executable.string(), refused->text);
            fail_start(fmt::format("refused: {}", refused->text));
            return;
        }
        if (std::holds_alternative<NothingKept>(checked) && !unchecked_warned.exchange(true)) {
            log_warn("tel-vipd: no signed manifest kept beside it yet - started unchecked (the next update check "
                     "keeps one, R-9)");
        }
    }
    launch(*session);
}

// Makes the lease folder with access for this user alone. lstat looks at the path itself, so a
// link to a folder does not count as ours and the link is removed, not its target. A folder of
// this user stays with its contents, which is why EEXIST is no error. A failure is only logged and
// the start goes on.
void Supervisor::prepare_leases() {
    const fs::path& leases = config_.paths.leases;
    std::error_code ec;
    struct stat info {};
    if (::lstat(leases.c_str(), &info) == 0) {
        const bool ours = S_ISDIR(info.st_mode) && info.st_uid == ::geteuid();
        if (!ours) fs::remove_all(leases, ec);
    }
    ec.clear();
    std::string error;
    if (ec) {
        error = ec.message();
    } else if (::mkdir(leases.c_str(), 0700) != 0 && errno != EEXIST) {
        error = Error::from_errno(errno).message;
    } else if (auto owner_only = make_owner_only(leases); !owner_only) {
        error = owner_only.error().message;
    }
    if (!error.empty()) {
        log_warn("tel-vipd lease folder {} could not be made ({}): it will serve one client only", leases.string(),
                 error);
    }
}

void Supervisor::rotate_log() {
    const fs::path& log = config_.paths.log;
    std::error_code ignored;
    // The older log moves first, or the second rename would overwrite it. Missing files, as on a
    // first start, are no concern, so errors are ignored.
    fs::rename(fs::path(log.string() + ".1"), fs::path(log.string() + ".2"), ignored);
    fs::rename(log, fs::path(log.string() + ".1"), ignored);
}

// Takes a checked executable and a session to a running daemon. Until the spawn has succeeded, a
// failure leaves through fail_start with running_ untouched; the pid and session files, the
// counter and the notice come only after it.
void Supervisor::launch(const VipdSession& session) {
    const VipdStatePaths& paths = config_.paths;
    VipdSessionLine line{session.user_id,
                         config_.session_source->device_id(),
                         session.session_id,
                         session.session_hash,
                         config_.routing,
                         vipd_key_fingerprint(session.auth_key),
                         session.worker_url};
    std::error_code ignored;
    // A folder that could not be made shows itself below, when the log cannot be opened in it.
    fs::create_directories(paths.folder, ignored);
    prepare_leases();
    rotate_log();

    auto way = probe_usage(config_.executable, t_.usage_probe_limit);
    if (!way) {
        // A daemon that cannot answer its probe does not run here; its secrets
        // never go onto a command line on a guess.
        fail_start(way.error().message);
        return;
    }
    const bool secrets_in_env = *way == SecretsWay::Environment;
    if (!secrets_in_env) {
        log_warn("tel-vipd {} takes its session secrets on the command line only (a build before TQ-1140)",
                 config_.executable.string());
    }
    VipdLaunch launch;
    launch.executable = config_.executable;
    // The arguments go by position, so a dash holds the place of each secret that travels in the
    // environment instead.
    launch.args = {line.user_id,
                   line.device_id,
                   line.session_id,
                   secrets_in_env ? "-" : line.session_hash,
                   secrets_in_env ? "-" : session.auth_key,
                   line.routing.share,
                   line.routing.routing,
                   line.routing.access};
    // An entry with nullopt is removed from what the daemon inherits, so a value in the agent's
    // own environment cannot reach it by accident.
    launch.env = {{"TEL_VIP_WORKER_URL", line.worker_url},
                  {"TEL_VIP_LANLINK_FILE", paths.lanlink.string()},
                  {"TEL_VIPD_STAY", "1"},
                  {"TEL_VIP_PEERS", config_.peers ? "on" : "off"},
                  {"TEL_VIP_LUMOLINK_FILE", config_.lumolink ? std::optional(paths.lumolink.string()) : std::nullopt},
                  {"TEL_VIPD_STATUS_FILE", paths.status.string()},
                  {"TEL_VIP_SESSION_HASH", secrets_in_env ? std::optional(line.session_hash) : std::nullopt},
                  {"TEL_VIP_AUTH", secrets_in_env ? std::optional(session.auth_key) : std::nullopt}};

    auto output = open_daemon_log(paths.log);
    if (!output) {
        fail_start(fmt::format("its log {}: {}", paths.log.string(), output.error().message));
        return;
    }
    UniqueFd control = make_control_pipe(paths.ctl);
    launch.output_fd = output->get();
    launch.stdin_fd = control.get();
    auto pid = spawn_vipd(launch);
    if (!pid) {
        fail_start(pid.error().message);
        return;
    }

    auto [sender, receiver] = make_channel<std::string>();
    RunningVipd running;
    running.pid = *pid;
    running.our_child = true;
    running.line = line;
    running.started = now();
    // Set back by one interval, so the status file is due for reading at once and not an interval
    // from now.
    running.last_status_read = running.started - t_.status_interval;
    // The supervisor keeps its end of the pipe for as long as this run lasts.
    running.control_writer = std::move(control);
    running.lines = std::move(receiver);
    // The log was rotated away before the spawn, so reading from 0 also catches lines the daemon
    // wrote before this thread began. Without the tail the daemon still runs, and only a warning
    // is logged.
    if (auto tail = spawn_vipd_log_thread(paths.log, 0, std::move(sender))) {
        running.tail = std::move(*tail);
    } else {
        log_warn("tel-vipd: its log cannot be followed: {}", tail.error().message);
    }
    write_private_file(paths.pid, fmt::format("{}\n", *pid));
    write_private_file(paths.session, format_vipd_session_line(line) + "\n");

    supervisor_log(fmt::format("tel-vipd pid {} started (session {}, routing {}, {})", *pid, line.session_id,
                               line.routing.routing, due_.cause));
    log_info("tel-vipd pid {} started (session {}, {})", *pid, replace_control_chars(line.session_id), due_.cause);
    ++starts_;
    last_cause_ = due_.cause;
    notice(VipdNotice{VipdNotice::Kind::Started, static_cast<std::uint32_t>(*pid), line.session_id, std::nullopt});
    running_ = std::move(running);
    phase_ = Phase::Running;
}

// Takes over a daemon that is already running instead of starting one. Its state begins from the
// watch handed in, and its log is read on from tail_offset, not from the start. No files are
// written, no start is counted and no Started notice is sent.
void Supervisor::adopt(AdoptedVipd adopted) {
    auto [sender, receiver] = make_channel<std::string>();
    RunningVipd running;
    running.pid = adopted.pid;
    running.our_child = false;
    running.line = std::move(adopted.line);
    running.started = now();
    running.up = true;
    running.watch = std::move(adopted.watch);
    running.last_status_read = running.started - t_.status_interval;
    running.control_writer = std::move(adopted.control_writer);
    running.lines = std::move(receiver);
    if (auto tail = spawn_vipd_log_thread(config_.paths.log, adopted.tail_offset, std::move(sender))) {
        running.tail = std::move(*tail);
    }
    // The running daemon's routing becomes the configured one, so the two agree from the first
    // moment.
    config_.routing = running.line.routing;
    last_cause_ = "adopted";
    running_ = std::move(running);
    phase_ = Phase::Running;
}

}  // namespace telvoro::vipd_detail
