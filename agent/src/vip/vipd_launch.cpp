/*
 * Carries out the run loop's choice for the daemon: start or adopt it, pass changes on to it, or
 * stop it. The caller's record is the memory between calls. While it holds no control handle, a
 * start call checks the configuration, identity and executable, tries to adopt a daemon from an
 * earlier run and creates the supervisor; once it holds one, a start call sends events for what
 * differs from the record. A failed check leaves the handle empty, so the next start call tries
 * again from the beginning.
 */
#include "vip/vipd_launch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/text.h"
#include "core/companions.h"
#include "core/duties.h"
#include "core/identity.h"
#include "core/log.h"
#include "core/properties.h"
#include "platform/platform.h"
#include "service/curl.h"
#include "vip/vipd_process.h"

namespace telvoro {

namespace fs = std::filesystem;

namespace {

// A session file over this size reads as an error, which try_adopt treats like a missing session
// record.
constexpr std::size_t kSessionFileCap = 64 * 1024;
// Bounds how much old log rebuilds the watch; a client mentioned only before that point is unknown
// until a new record names it.
constexpr std::size_t kReplayBytes = 8 * 1024 * 1024;
constexpr std::chrono::milliseconds kStaleGrace{5'000};

// Only the previous text is remembered: the same warning on each call is logged once, but A, B, A
// is logged three times.
void warn_once(VipdLaunchRecord& record, const std::string& text) {
    if (text == record.last_warning) return;
    log_warn(text);
    record.last_warning = text;
}

// The key is taken from this very source, so what the record stores describes the source the
// supervisor was given.
struct CheckedIdentity {
    std::shared_ptr<VipdSessionSource> source;
    VipdIdentityKey key;
};

std::optional<CheckedIdentity> check_vipd_identity_config(VipdLaunchRecord& record) {
    auto config = load_layout_properties(record.layout);
    if (!config) {
        warn_once(record, fmt::format("tel-vipd not started: config: {}", config.error().text()));
        return std::nullopt;
    }
    auto identity = load_layout_identity(record.layout);
    if (!identity) {
        warn_once(record, fmt::format("tel-vipd not started: identity: {}", identity.error().text()));
        return std::nullopt;
    }
    auto context = load_config_and_identity(record.layout);
    if (!context) {
        warn_once(record, fmt::format("tel-vipd not started: {}", context.error().message));
        return std::nullopt;
    }
    VipdSessionSettings settings{.api_url = config->api_url,
                                 .auth_key = config->public_key,
                                 .user_id = std::string(trim(identity->user_id)),
                                 .worker_url = websocket_url_for(config->bridge_url),
                                 .device = std::move(*context),
                                 .curl = find_system_curl()};
    auto source = std::make_shared<VipdSessionSource>(std::move(settings));
    // Taken before the return below moves source away and leaves it empty.
    VipdIdentityKey key = source->identity_key();
    return CheckedIdentity{std::move(source), std::move(key)};
}

bool lumolink_switch(const InstallLayout& layout) {
    auto config = load_layout_properties(layout);
    // An unreadable configuration counts as off, whereas a readable one without the property
    // counts as on.
    if (!config) return false;
    const auto value = find_property(config->extra, "lumolink.enabled");
    return !(value && is_off_value(*value));
}

// With a supervisor present the stop is left to it, and the handle stays in the record, so a later
// start call goes through feed_changes. Without one, only a daemon left by an earlier run can be
// there, and it is found through its pid file.
void cleanup(VipdLaunchRecord& record) {
    if (record.control) {
        record.control->send(vipd_event::Stop{});
        return;
    }
    // A pid file another account could have written names no process to stop.
    if (virtualip_folder_refusal(record.layout.virtualip_dir)) return;
    const auto executable = locate_vipd_binary(record.layout);
    if (!executable) return;
    const VipdStatePaths paths = build_vipd_state_paths(record.layout.virtualip_dir);
    // The system may have given the number in an old pid file to another process, so the pid is
    // matched against our executable before anything is stopped.
    if (auto pid = read_pid_file(paths.pid); pid && is_our_vipd_process(*pid, *executable)) {
        stop_stale_vipd(paths, *executable, *pid, kStaleGrace, "left over from an earlier agent run");
    }
}

// Needs record.control to be set, which launch_or_adopt_vipd checks. Each record field is updated
// right after its event is sent, so an unchanged value is not sent again on the next call.
void feed_changes(VipdLaunchRecord& record) {
    if (auto config = load_layout_properties(record.layout)) {
        // Built from the configuration alone, with the same URL conversion as the session source,
        // so a new source is made only when the two keys differ.
        const VipdIdentityKey key{vipd_key_fingerprint(config->public_key), websocket_url_for(config->bridge_url)};
        if (!record.identity || key != *record.identity) {
            // If this check fails the old identity stays in the record, so the next call sees the
            // difference again and retries.
            if (auto checked = check_vipd_identity_config(record)) {
                log_info("the auth key or the bridge URL changed - new bridge sessions from now on");
                record.control->send(vipd_event::NewSessionSource{checked->source});
                record.identity = checked->key;
            }
        }
    }
    // An executable that cannot be found at the moment sends nothing, and the supervisor keeps the
    // path it has.
    if (auto executable = locate_vipd_binary(record.layout); executable && executable != record.executable) {
        record.control->send(vipd_event::NewExecutable{*executable});
        record.executable = executable;
    }
    const bool lumolink = lumolink_switch(record.layout);
    if (lumolink != record.lumolink) {
        record.control->send(vipd_event::LumoLinkSwitch{lumolink});
        record.lumolink = lumolink;
    }
    // Sent on every call, changed or not, and last, so that it follows the changes it should take
    // into account.
    record.control->send(vipd_event::Check{});
}

// The daemon's control pipe: a named pipe of this user at the path itself,
// opened without waiting (no reader means no control writer).
UniqueFd open_control_writer(const fs::path& path) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY));
    if (!fd) return fd;
    struct stat info {};
    // Type and owner are checked on the open descriptor, not the path. An empty result does not
    // prevent adoption; the daemon is then adopted without a control writer.
    if (::fstat(fd.get(), &info) != 0 || !S_ISFIFO(info.st_mode) || info.st_uid != ::geteuid()) return UniqueFd();
    return fd;
}

// None means either that no daemon of ours was running or that one was found and told to stop
// because it did not fit; in both cases the supervisor begins without an adopted daemon.
std::optional<AdoptedVipd> try_adopt(const VipdStatePaths& paths, const fs::path& executable,
                                     const std::string& device_id, const VipdIdentityKey& key) {
    const auto pid = read_pid_file(paths.pid);
    if (!pid || !is_our_vipd_process(*pid, executable)) return std::nullopt;
    const auto text = read_kept_file(paths.session, kSessionFileCap);
    const auto line = text ? parse_vipd_session_line(*text) : std::nullopt;
    // A live daemon whose session is unreadable cannot be matched to a device or key, so it is
    // stopped rather than left running beside a new one.
    if (!line) {
        stop_stale_vipd(paths, executable, *pid, kStaleGrace, "left over from an earlier agent run (no session record)");
        return std::nullopt;
    }
    // The user id and the routing are not compared; the routing is taken over from the line by
    // create_supervisor.
    if (line->device_id != device_id || line->key_fingerprint != key.key_fingerprint ||
        line->worker_url != key.worker_url) {
        stop_stale_vipd(paths, executable, *pid, kStaleGrace,
                        "left over from an earlier agent run, for another device / auth key / bridge");
        return std::nullopt;
    }
    AdoptedVipd adopted;
    adopted.pid = *pid;
    adopted.line = *line;
    if (auto tail = read_log_tail(paths.log, kReplayBytes)) {
        // Every replayed line gets the same time, the moment of adoption: a disconnection logged
        // an hour ago counts as starting now.
        replay_vipd_log(adopted.watch, tail->bytes, std::chrono::steady_clock::now());
        adopted.tail_offset = tail->length;
    }
    adopted.control_writer = open_control_writer(paths.ctl);
    const std::string said = fmt::format(
        "tel-vipd pid {} adopted from the earlier agent run (session {}, {}, {} client(s) attached)", *pid,
        line->session_id, adopted.watch.connected ? "bridge connected" : "not bridge connected",
        adopted.watch.clients.size());
    // The session id comes from a file, so control characters are replaced here;
    // append_supervisor_log does the same itself and gets the raw text.
    log_info(replace_control_chars(said));
    append_supervisor_log(paths.supervisor_log, said, static_cast<std::int64_t>(std::time(nullptr)));
    return adopted;
}

void create_supervisor(VipdLaunchRecord& record) {
    auto checked = check_vipd_identity_config(record);
    if (!checked) return;
    // Set before the start has succeeded, which does no harm: without a control handle the next
    // call comes back here and sets it anew.
    record.identity = checked->key;
    record.lumolink = lumolink_switch(record.layout);

    const VipdStatePaths paths = build_vipd_state_paths(record.layout.virtualip_dir);
    const auto executable = locate_vipd_binary(record.layout);
    if (!executable) {
        warn_once(record,
                  fmt::format("tel-vipd is not installed here (looked in {}, {} and {}); the agent's release brings "
                              "it (TQ-1145)",
                              staged_vipd_path(record.layout.state_dir).string(),
                              (find_client_data_dir(record.layout) / "scripts" / "system" / "virtualip" / "bin").string(),
                              (record.layout.virtualip_dir / "bin").string()));
        return;
    }
    record.executable = executable;

    VipdSupervisorConfig config;
    config.paths = paths;
    config.executable = *executable;
    config.staged = staged_vipd_path(record.layout.state_dir);
    config.release_target = std::string(platform::release_target());
    config.release_keys = release_public_keys();
    config.lumolink = *record.lumolink;
    config.session_source = checked->source;
    config.timings = record.timings;
    // In a folder another account could change, nothing there is read or
    // adopted: the supervisor refuses every start and says why.
    if (!virtualip_folder_refusal(paths.folder)) {
        // When the folder is refused, peers, adopted and routing keep their defaults.
        config.peers = read_peers_switch(paths.peers);
        config.adopted = try_adopt(paths, *executable, checked->source->device_id(), checked->key);
        // The running daemon was started with this routing, so the supervisor's settings must
        // begin from it and not from the defaults.
        if (config.adopted) config.routing = config.adopted->line.routing;
    }

    auto control = start_vipd_supervisor(std::move(config), record.line_callback);
    if (!control) {
        log_error("tel-vipd: the supervisor thread could not be started: {}", control.error().message);
        return;
    }
    // From here on start calls go to feed_changes instead of coming back here.
    record.control = std::move(*control);
}

}  // namespace


void launch_or_adopt_vipd(VipdLaunchRecord& record, VipdMode mode) {
    switch (mode) {
        case VipdMode::Leave: return;
        case VipdMode::Cleanup: cleanup(record); return;
        case VipdMode::Start:
            if (record.control) {
                feed_changes(record);
            } else {
                create_supervisor(record);
            }
            return;
    }
}

}  // namespace telvoro
