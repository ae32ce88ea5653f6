/*
 * Takes the desktop host from its command options to the point where it can serve.
 * run_desktop_host settles the home and the log file, finds the enclosing bundle, and for a
 * login-item start goes through login_item_steps, which may end the process early: for an
 * unattended agent, or after copying the bundle into place. Otherwise it reads the account
 * settings and hands everything to the serve callback, whose result is the exit code. WelcomeFlags
 * travels along and gathers what happened for the welcome window.
 */
#include "machost/startup.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "core/log.h"
#include "host/files/run_as.h"
#include "machost/bundle.h"
#include "platform/signals.h"

namespace telvoro::machost {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr int kNoHome = 64;
constexpr std::size_t kMaxWhoamiAnswer = 64 * 1024;

// Returns a copy, since a later setenv may invalidate getenv's pointer. Invalid UTF-8 counts as
// unset, while an empty value counts as set.
std::optional<std::string> env_text(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
    return std::string(value);
}

// Cuts outer blanks and every trailing slash: " a/b// " becomes "a/b", and "/" becomes empty.
std::string trimmed_url(std::string_view url) {
    std::string_view text = trim(url);
    while (text.ends_with('/')) text.remove_suffix(1);
    return std::string(text);
}

// A connected loopback socket within 500 ms, with 500 ms read and write limits.
int connect_loopback(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A non-blocking connect normally reports EINPROGRESS, and poll then bounds the wait. A
    // refused connection also wakes poll, so SO_ERROR has to tell whether the connect succeeded.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        pollfd wait{fd, POLLOUT, 0};
        int error = 0;
        socklen_t length = sizeof error;
        if (errno != EINPROGRESS || ::poll(&wait, 1, 500) != 1 ||
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
            ::close(fd);
            return -1;
        }
    }
    // Back to blocking mode, because the time limits below bound only blocking calls; a
    // non-blocking read would fail at once with no data.
    const int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    // 500000 microseconds for each single read or write, not for the whole exchange.
    const timeval limit{0, 500000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    return fd;
}

// Trash destination: the name, or the name with the Unix time when it is taken.
fs::path trash_destination(const fs::path& trash) {
    const fs::path plain = trash / kEarlierBundleName;
    std::error_code ec;
    // Looks at the entry itself, so a dangling link also counts as a taken name.
    if (!fs::exists(fs::symlink_status(plain, ec))) return plain;
    return trash / fmt::format("Telvoro Ruzur Azad {}.app", real_clock().now_unix());
}

// The folder name alone is not enough: the bundle identifier must equal the login item's label. A
// failing PlistBuddy, as with no readable plist, means no.
bool is_earlier_host(const fs::path& candidate) {
    const MergedRun id = run_with_merged_output(
        "PlistBuddy", {"-c", "Print :CFBundleIdentifier", (candidate / "Contents/Info.plist").string()});
    return id.exit_code == 0 && trim(id.text) == kLoginItemLabel;
}

// Sends SIGTERM, then looks for the processes afresh every 200 ms for up to five seconds. It never
// sends SIGKILL, and after the five seconds the caller goes on either way.
void end_bundle_processes(const fs::path& candidate) {
    const auto pids = find_bundle_processes(candidate);
    for (const pid_t pid : pids) (void)platform::send_signal(pid, SIGTERM);
    if (pids.empty()) return;
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < end && !find_bundle_processes(candidate).empty()) {
        std::this_thread::sleep_for(200ms);
    }
    log_info("agent host: ended the earlier Telvoro Ruzur Azad");
}

// Needs the login item's plist on disk already. The bootout clears a loaded job, since launchd
// refuses to bootstrap a label twice; its failure is ignored because there may be none. When
// kickstart fails, the bundle is opened directly. The domain is that of the current user, such as
// gui/501.
void start_login_item(const fs::path& home, const fs::path& target) {
    const std::string domain = fmt::format("gui/{}", ::getuid());
    const std::string service = fmt::format("{}/{}", domain, kLoginItemLabel);
    run_quietly("launchctl", {"bootout", service});
    run_quietly("launchctl", {"bootstrap", domain, login_item_plist_path(home, kLoginItemLabel).string()});
    if (!run_quietly("launchctl", {"kickstart", "-k", service})) {
        [[maybe_unused]] const auto opened = start_detached("open", {"-n", target.string()});
    }
}

// Ends the start when an unattended agent runs or the bundle had to install
// itself first, and retires earlier hosts; an exit code when the start ends here.
std::optional<int> login_item_steps(const fs::path& home, const DesktopHostOptions& options,
                                    const std::optional<fs::path>& bundle, WelcomeFlags& flags) {
    if (auto reason = detect_unattended_agent(options.whoami_port)) {
        // The window is shown only for a start in the user's own home that launchd did not make,
        // so a start at login stays quiet.
        end_for_unattended_agent(*reason, options.port, flags.own_home && !flags.started_by_launchd, bundle);
        return 0;
    }
    if (!bundle) return std::nullopt;
    // Outside an Applications folder this process only installs and ends, with 0 or, on failure,
    // 1. Earlier hosts are retired by a copy that already runs from there.
    if (!is_in_applications_folder(*bundle, home)) {
        if (auto installed = self_install(home, *bundle, flags); !installed) {
            log_error("agent host: could not install itself ({})", installed.error().message);
            return 1;
        }
        return 0;
    }
    if (flags.own_home) flags.moved_to_trash += retire_earlier_hosts(home, *bundle);
    return std::nullopt;
}

}  // namespace

std::optional<WhoamiProbe> probe_whoami(std::uint16_t port) {
    const int fd = connect_loopback(port);
    if (fd < 0) return std::nullopt;
    const std::string request =
        fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n\r\n", "/agent/whoami", port);
    const bool sent = write_all(fd, request).has_value();
    auto answer = sent ? read_all(fd, kMaxWhoamiAnswer) : Result<std::string>(fail("not sent"));
    ::close(fd);
    if (!answer) return std::nullopt;
    const auto split_at = answer->find("\r\n\r\n");
    if (split_at == std::string::npos || !answer->starts_with("HTTP/1.1 200")) return std::nullopt;
    const auto body = parse_json(std::string_view(*answer).substr(split_at + 4));
    if (!body || !body->is_object()) return std::nullopt;
    const auto kind = body->find("kind");
    if (kind == body->end() || !kind->is_string()) return std::nullopt;
    WhoamiProbe probe{kind->get<std::string>(), std::nullopt};
    // The device id is optional: a missing or non-string one still gives a valid probe.
    if (const auto id = body->find("deviceId"); id != body->end() && id->is_string()) {
        probe.device_id = id->get<std::string>();
    }
    return probe;
}

// Two signs, as an agent may run without its LaunchDaemon being loaded. When both hold, the daemon
// is given as the reason.
std::optional<std::string> detect_unattended_agent(std::uint16_t whoami_port) {
    const bool loaded = run_quietly("launchctl", {"print", fmt::format("system/{}", kUnattendedDaemonLabel)});
    const auto whoami = probe_whoami(whoami_port);
    if (loaded) return fmt::format("its LaunchDaemon {} is loaded", kUnattendedDaemonLabel);
    if (whoami && whoami->kind == "unattended") return fmt::format("127.0.0.1:{} answers kind unattended", whoami_port);
    return std::nullopt;
}

void end_for_unattended_agent(std::string_view reason, std::uint16_t port, bool window,
                              const std::optional<fs::path>& bundle) {
    log_info("agent host: {} ({}) - Telvoro Automation ends without serving 127.0.0.1:{}, its login item untouched",
             "The unattended Telvoro agent already serves this Mac", reason, port);
    if (window) show_install_window(unattended_dialog(bundle));
}

// The copy comes first, so a failed one returns before the login item is touched and the item is
// not pointed at a bundle that was never put there. launchd is asked to start it only for the
// process's own home, because start_login_item uses the current user's domain.
Status self_install(const fs::path& home, const fs::path& bundle, WelcomeFlags& flags) {
    const fs::path target = installed_bundle_path(home);
    if (auto copied = replace_bundle_atomically(bundle, target); !copied) return copied;
    const bool changed = install_login_item(home, bundle_executable_path(target));
    log_info("agent host: installed to {}", target.string());
    if (flags.own_home) start_login_item(home, target);
    flags.installed = true;
    flags.login_item_written = changed;
    show_welcome_window(flags, target, host_support_dir(home));
    return {};
}

std::size_t retire_earlier_hosts(const fs::path& home, const fs::path& running_bundle) {
    std::size_t moved = 0;
    for (const fs::path& folder : {fs::path("/Applications"), home / "Applications"}) {
        const fs::path candidate = folder / kEarlierBundleName;
        std::error_code ec;
        // The running bundle may itself carry the earlier name and must not end and trash itself.
        if (!fs::exists(fs::symlink_status(candidate, ec)) || same_path(candidate, running_bundle)) continue;
        if (!is_earlier_host(candidate)) continue;
        end_bundle_processes(candidate);
        const fs::path trash = home / ".Trash";
        fs::create_directories(trash, ec);
        // Replaces any error from create_directories, so ec below speaks for the move alone. A
        // rename cannot cross volumes; such a bundle stays where it is and is not counted, though
        // its processes were already told to end.
        fs::rename(candidate, trash_destination(trash), ec);
        if (ec) {
            log_info("agent host: the earlier {} stays ({}) - it no longer starts at login", candidate.string(),
                     io_error_words(ec.value()));
            continue;
        }
        log_info("agent host: moved the earlier {} to the Trash", candidate.string());
        ++moved;
    }
    return moved;
}

// A folder `name` of `parent`, itself and not a link to somewhere else.
UniqueFd open_own_folder(int parent, const char* name) {
    return UniqueFd(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// True when `name` in `folder` is a link whose target's file name is the agent's.
bool is_agent_link(int folder, const char* name) {
    struct stat info {};
    if (::fstatat(folder, name, &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(info.st_mode)) return false;
    std::array<char, 4096> target{};
    const ssize_t length = ::readlinkat(folder, name, target.data(), target.size());
    // readlinkat cuts a long target without saying so, so a completely filled buffer is taken as
    // possibly cut and refused.
    if (length <= 0 || static_cast<std::size_t>(length) >= target.size()) return false;
    // Only the last part counts: /a/telvoro-agent matches, /a/telvoro-agent/x does not, and the
    // target need not exist.
    return fs::path(std::string(target.data(), static_cast<std::size_t>(length))).filename() == "telvoro-agent";
}

void remove_old_claude_shims(const fs::path& home) {
    // The home may be another user's: every step is the owner's and goes
    // through the folders' descriptors, so a link planted on the way leads
    // nowhere outside the home.
    const auto acting = RunAsOwner::enter(home.string());
    if (!acting) return;
    const UniqueFd home_fd(::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!home_fd) return;
    const UniqueFd dot = open_own_folder(home_fd.get(), ".telvoro");
    if (!dot) return;
    // Used for the log lines only; the removals go through the descriptors.
    const fs::path bin_path = user_bin_dir(home);
    std::vector<fs::path> removed;
    if (const UniqueFd bin = open_own_folder(dot.get(), "bin")) {
        for (const char* name : {"claude", "telvoro"}) {
            if (is_agent_link(bin.get(), name) && ::unlinkat(bin.get(), name, 0) == 0) removed.push_back(bin_path / name);
        }
    }
    (void)::unlinkat(dot.get(), "shim.off", 0);
    (void)::unlinkat(dot.get(), "bin", AT_REMOVEDIR);  // only when empty; a link there is no folder
    for (const auto& link : removed) log_info("agent: removed the old claude shim link {}", link.string());
}

// The environment counts only when both variables are set; one alone falls through to the bundle's
// file. Once both are set the check's result is final, so a rejected pair does not fall back to
// the file.
std::optional<AccountSettings> account_settings_for(const std::optional<fs::path>& executable) {
    const auto url = env_text("TELVORO_ACCOUNT_URL");
    const auto key = env_text("TELVORO_ACCOUNT_ANON_KEY");
    if (url && key) return check_account_server_url(trimmed_url(*url), trim(*key));
    if (!executable) return std::nullopt;
    // For Contents/MacOS/<program> this is Contents/Resources/account.json; run_desktop_host
    // resolves links in the executable first, so the path starts from the real bundle.
    const auto text = read_file(executable->parent_path() / "../Resources/account.json", {.max_bytes = 64 * 1024});
    if (!text) return std::nullopt;
    const auto json = parse_json(*text);
    if (!json || !json->is_object()) return std::nullopt;
    const auto file_url = json->find("url");
    const auto file_key = json->find("anonKey");
    if (file_url == json->end() || !file_url->is_string() || file_key == json->end() || !file_key->is_string()) {
        return std::nullopt;
    }
    return check_account_server_url(trimmed_url(file_url->get_ref<const std::string&>()),
                                    trim(file_key->get_ref<const std::string&>()));
}

int run_desktop_host(const DesktopHostOptions& options, std::optional<fs::path> executable,
                     const ServeDesktopHost& serve) {
    // The option wins over HOME, and a relative path is refused like an empty one.
    std::string home_text = options.home.value_or(env_text("HOME").value_or(""));
    if (home_text.empty() || home_text.front() != '/') {
        std::fputs("desktop-host: no HOME\n", stderr);
        return kNoHome;
    }
    const fs::path home(home_text);
    // A log file chosen by the environment is kept. Otherwise the variable must be set before the
    // log settings are reset.
    if (std::getenv("TELVORO_AGENT_LOG_FILE") == nullptr) {
        const fs::path logs = home / "Library/Logs/Telvoro";
        std::error_code ec;
        fs::create_directories(logs, ec);
        ::setenv("TELVORO_AGENT_LOG_FILE", (logs / "agent-host.log").c_str(), 1);
        reset_log_settings();
    }
    if (executable) executable = canonical_or_same(*executable);
    const auto bundle = executable ? find_enclosing_app_bundle(executable->string()) : std::nullopt;

    WelcomeFlags flags;
    flags.own_home = is_process_home(home);
    // launchd puts the job's label into this variable; when it is unset the comparison is false.
    flags.started_by_launchd = env_text("XPC_SERVICE_NAME") == std::string(kLoginItemLabel);
    if (options.login_item) {
        if (auto code = login_item_steps(home, options, bundle, flags)) return *code;
    }

    // Read only once the login-item steps let the start go on; without an account the host still
    // serves.
    auto account = account_settings_for(executable);
    if (!account) {
        log_error("agent host: no account server configured (Contents/Resources/account.json) - every caller is refused");
    }
    DesktopHostConfig config{home, home / kAutomationFolder, options.bind, options.port};
    return serve(DesktopHostStart{std::move(account), std::move(config), options, flags, executable, bundle});
}

}  // namespace telvoro::machost
