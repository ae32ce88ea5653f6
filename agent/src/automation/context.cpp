/*
 * Builds the context that the automation code shares: its folders and state files, the HTTP and
 * account transports, and the hooks called when a run ends. It also moves the state files of an
 * earlier version out of the home, through open folder descriptors and without following links
 * below the home, because the home's user can change things there meanwhile. Transports are set up
 * only when an install layout is given, and they take the stop token of the context's threads.
 * Hooks that need the context hold it weakly, so a late call does nothing once it is gone.
 * Deleting an automation runs under the store lock and starts with its definition.
 */
#include "automation/context.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include <nlohmann/json.hpp>

#include "automation/sync/account_sync.h"
#include "automation/sync/account_sync_phases.h"
#include "automation/delivery/delivery.h"
#include "automation/framework/framework.h"
#include "automation/model/secrets.h"
#include "automation/model/store.h"
#include "automation/runs/scheduler.h"
#include "base/file_open.h"
#include "base/files.h"
#include "base/json.h"
#include "core/atomic_write.h"
#include "core/identity.h"
#include "core/log.h"
#include "service/curl.h"
#include "service/device_self.h"

namespace telvoro {

namespace fs = std::filesystem;

namespace {

// Names both the file the context uses and the one looked for in the older folder, so the two stay
// in step.
constexpr std::string_view kSyncStateName = "automation-backend.json";

// Far above what the secrets file holds at most.
constexpr std::size_t kMaxMovedStateBytes = 64 * 1024 * 1024;

// An error, such as a missing path or no permission, reads as no folder; a link to a folder counts
// as one.
bool is_folder(const fs::path& path) {
    std::error_code ec;
    return fs::is_directory(path, ec);
}

// O_NOFOLLOW guards only the last part of a path, so name has to be a single component; callers
// walk deeper paths one folder at a time.
UniqueFd open_folder_at(int at, const char* name) {
    return UniqueFd(::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
}

// Taken from the path function with an empty folder, so the name cannot drift from the one the
// secrets code uses.
std::string secrets_file_name() { return secrets_file_path(fs::path()).filename().string(); }

// Copies set aside when the secrets file could not be read still hold secrets.
bool is_secrets_set_aside(std::string_view name) {
    // A name that ends right after the prefix does not count as a copy.
    const std::string prefix = secrets_file_name() + ".unreadable-";
    return name.size() > prefix.size() && name.starts_with(prefix);
}

// The names of the set-aside copies in the folder open at `folder_fd`: only
// those are kept, whatever else the folder holds.
std::vector<std::string> set_aside_names_in(int folder_fd) {
    std::vector<std::string> names;
    // closedir also closes the descriptor it was given, so a duplicate is handed over and the
    // caller's stays open. Both share one read position: listing the same folder_fd a second time
    // would start where this pass ended.
    const int listed = ::fcntl(folder_fd, F_DUPFD_CLOEXEC, 0);
    if (listed < 0) return names;
    DIR* listing = ::fdopendir(listed);
    if (listing == nullptr) {
        ::close(listed);
        return names;
    }
    while (const dirent* entry = ::readdir(listing)) {
        if (is_secrets_set_aside(entry->d_name)) names.emplace_back(entry->d_name);
    }
    ::closedir(listing);
    return names;
}

// The automation state files found in a folder.
std::vector<std::string> automation_state_names(int folder_fd) {
    // These are candidates, not files known to exist, apart from the set-aside copies;
    // move_state_file passes over the missing ones.
    const fs::path none;
    std::vector<std::string> names = {secrets_file_name(), std::string(kSyncStateName),
                                      scheduler_state_path(none).filename().string(),
                                      automation_settings_path(none).filename().string()};
    for (std::string& name : set_aside_names_in(folder_fd)) names.push_back(std::move(name));
    return names;
}

// Between file systems: the bytes copied (owner-only, as the secrets are
// kept), then the older file removed by the caller.
Status copy_state_file(int from_fd, const std::string& name, const fs::path& target) {
    auto file = open_regular_file_at(from_fd, name, {.follow_links = false});
    if (!file) return std::unexpected(file.error());
    // Reading one byte past the limit tells a file of exactly 64 MiB, which is copied, from a
    // larger one, which fails with EFBIG instead of being cut short.
    auto bytes = read_all(file->get(), kMaxMovedStateBytes + 1);
    if (!bytes) return std::unexpected(bytes.error());
    if (bytes->size() > kMaxMovedStateBytes) return std::unexpected(Error::from_errno(EFBIG));
    return write_file_atomically(target, *bytes, true);
}

void move_state_file(int from_fd, int to_fd, const std::string& name, const fs::path& state_dir) {
    struct stat info {};
    if (::fstatat(from_fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return;
    if (!S_ISREG(info.st_mode)) {
        log_warn("automation: {} of an earlier version is not a plain file; left where it is", name);
        return;
    }
    struct stat there {};
    // The state folder's own file wins: the older one is deleted, not merged. A link under that
    // name counts as present too.
    if (::fstatat(to_fd, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0) {
        if (::unlinkat(from_fd, name.c_str(), 0) == 0) {
            log_info("automation: {} of an earlier version removed; the state folder {} holds its own", name,
                     state_dir.string());
        }
        return;
    }
    // The no-replace flag protects a file that appeared after the check above; the rename then
    // fails and the older file stays where it is.
    int done = ::renameat2(from_fd, name.c_str(), to_fd, name.c_str(), RENAME_NOREPLACE);
    // A file system without the no-replace rename; nothing was there a moment ago.
    if (done != 0 && errno == EINVAL) done = ::renameat(from_fd, name.c_str(), to_fd, name.c_str());
    // Kept at once, before later calls can change errno. Only EXDEV, a move between file systems,
    // leads to the copy.
    int err = done == 0 ? 0 : errno;
    if (err == EXDEV) {
        const Status copied = copy_state_file(from_fd, name, state_dir / name);
        // A copy error without a system number becomes EIO, since 0 would pass for success below.
        err = copied ? 0 : (copied.error().sys_errno != 0 ? copied.error().sys_errno : EIO);
        // The older file goes only after the copy is written. If this removal fails, the next pass
        // finds the target in place and deletes the older file then.
        if (copied) (void)::unlinkat(from_fd, name.c_str(), 0);
    }
    if (err != 0) {
        log_warn("automation: {} of an earlier version not moved into {}: {}", name, state_dir.string(),
                 io_error_words(err));
        return;
    }
    // The home's user may have swapped the file for something else since it
    // was looked at: what arrived is judged itself, never through a link.
    const UniqueFd moved(::openat(to_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    // The type is read from the open descriptor, so this check and the fchmod below concern the
    // same file even if the name is swapped again.
    struct stat arrived {};
    if (!moved || ::fstat(moved.get(), &arrived) != 0 || !S_ISREG(arrived.st_mode)) {
        (void)::unlinkat(to_fd, name.c_str(), 0);
        log_warn("automation: {} of an earlier version is not a plain file; not kept", name);
        return;
    }
    log_info("automation: {} of an earlier version moved into the state folder {}", name, state_dir.string());
    const bool holds_secrets = name == secrets_file_name() || is_secrets_set_aside(name);
    // A rename keeps the old mode. With 0644, masking by 077 leaves 044 and the file is set to
    // 0600; with 0600 the mask leaves 0 and nothing changes.
    if (holds_secrets && (arrived.st_mode & 077) != 0 && ::fchmod(moved.get(), 0600) == 0) {
        log_warn("automation: {} was readable by others - now 0600", (state_dir / name).string());
    }
}

class CurlHttpTransport final : public HttpTransport {
public:
    explicit CurlHttpTransport(std::stop_token stop) : curl_(system_curl_runner(std::move(stop))) {}
    Result<std::string> get(const std::string& url, std::uint64_t limit) override {
        return curl_get(url, limit, curl_);
    }
    Status download(const std::string& url, const fs::path& target, std::uint64_t limit) override {
        return curl_download(url, target, limit, curl_);
    }
    Result<int> post_json(const std::string& url, const Json& body) override {
        // Only the status number is handed on; the answer's body is dropped and judging the number
        // is left to the caller.
        auto answer = curl_post_json(url, {}, to_wire_json(body), curl_);
        if (!answer) return std::unexpected(answer.error());
        return static_cast<int>(answer->status);
    }

private:
    CurlRunner curl_;
};

class DeviceSelfTransport final : public AutomationTransport {
public:
    DeviceSelfTransport(InstallLayout layout, std::stop_token stop)
        : layout_(std::move(layout)), curl_(system_curl_runner(std::move(stop))) {}
    Result<Json> call_account_action(const Json& body) override {
        // Loaded anew for each call, so a changed configuration or identity is used from the next
        // call on. A failed load ends the call before anything is sent.
        auto device = load_config_and_identity(layout_);
        if (!device) return std::unexpected(device.error());
        // The device speaks for itself: these two replace any the body carries.
        Json request = body.is_object() ? body : Json::object();
        request["deviceid"] = device->device_id;
        request["useruuid"] = device->user_id;
        return post_device_self(*device, request, curl_);
    }

private:
    InstallLayout layout_;
    CurlRunner curl_;
};

// As the store's owner: a link the owner planted above the folder takes the
// removal nowhere the owner could not go.
Status remove_store_folder(const fs::path& folder) {
    // Held until the function returns, so it covers the removal. If it cannot be had, nothing is
    // removed and its error is returned.
    const auto acting = act_in_store_folder(folder);
    const auto removed = acting ? remove_path_if_exists(folder) : Status(std::unexpected(acting.error()));
    if (!removed) log_warn("automation: {}/{} not removed: {}", folder.parent_path().filename().string(),
                               folder.filename().string(), error_words(removed.error()));
    return removed;
}

}  // namespace

std::shared_ptr<HttpTransport> AutomationContext::http_transport() const {
    // The caller gets its own shared pointer, so a transport in use stays alive when
    // set_http_transport replaces it.
    std::lock_guard lock(transport_lock_);
    return http_;
}

void AutomationContext::set_http_transport(std::shared_ptr<HttpTransport> transport) {
    std::lock_guard lock(transport_lock_);
    http_ = std::move(transport);
}

// The older folder is chosen only while home has no telvoro folder and the older one exists. With
// neither present the newer path is returned, so the result need not exist.
fs::path v1_root_in_home(const fs::path& home) {
    const fs::path older = home / "divudivoda" / "vezivozarodudodid";
    if (!is_folder(home / "telvoro") && is_folder(older)) return older;
    return home / "telvoro" / "vezivozarodudodid";
}

std::optional<fs::path> v1_root_dir(const InstallLayout& layout) {
    switch (layout.kind) {
        case LayoutKind::telbon:
        case LayoutKind::linux_user: return layout.base_dir / "apps" / "conf" / "vezivozarodudodid";
        case LayoutKind::mac: {
            // On a Mac the home is taken to be the folder above base_dir: /a/b gives /a. A
            // base_dir without a parent part stands for itself.
            const fs::path parent = layout.base_dir.parent_path();
            return v1_root_in_home(parent.empty() ? layout.base_dir : parent);
        }
        case LayoutKind::windows: return std::nullopt;
    }
    // The switch has no default, so a kind added without a case of its own ends here with no v1
    // folder.
    return std::nullopt;
}

std::shared_ptr<HttpTransport> new_curl_http_transport(std::stop_token stop) {
    return std::make_shared<CurlHttpTransport>(std::move(stop));
}

std::shared_ptr<AutomationTransport> new_device_self_transport(InstallLayout layout, std::stop_token stop) {
    return std::make_shared<DeviceSelfTransport>(std::move(layout), std::move(stop));
}

// Also tells move_earlier_automation_state where to look, so changing this path changes both the
// default and the source of the move.
fs::path default_automation_state_dir(const fs::path& home) { return home / ".telvoro" / "automation-state"; }

void move_earlier_automation_state(const fs::path& home, const fs::path& state_dir) {
    // Folder by folder without links: the older folder lies in the served home.
    const UniqueFd home_fd(::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK));
    // A home or older folder that cannot be opened means there is nothing to move, so these
    // returns are silent and the state folder is not created.
    if (!home_fd) return;
    const fs::path older = default_automation_state_dir(home);
    const UniqueFd parent = open_folder_at(home_fd.get(), older.parent_path().filename().c_str());
    if (!parent) return;
    const UniqueFd from = open_folder_at(parent.get(), older.filename().c_str());
    if (!from) return;
    std::error_code ec;
    // The error is not looked at, because the open that follows decides whether the folder can be
    // used.
    fs::create_directories(state_dir, ec);
    const UniqueFd to(::open(state_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK));
    if (!to) {
        log_warn("automation: the state of an earlier version stays in {}: the state folder {} cannot be opened: {}",
                 older.string(), state_dir.string(), io_error_words(errno));
        return;
    }
    struct stat from_info {};
    struct stat to_info {};
    if (::fstat(from.get(), &from_info) != 0 || ::fstat(to.get(), &to_info) != 0) return;
    // Two paths can lead to one folder. Without this check each file would be found as already
    // present in the target and deleted as the older copy, losing the state.
    if (from_info.st_dev == to_info.st_dev && from_info.st_ino == to_info.st_ino) return;  // the same folder
    for (const std::string& name : automation_state_names(from.get())) {
        move_state_file(from.get(), to.get(), name, state_dir);
    }
    // AT_REMOVEDIR takes away only an empty folder, so one that still holds a file that was not
    // moved, or anything else, stays.
    if (::unlinkat(parent.get(), older.filename().c_str(), AT_REMOVEDIR) == 0) {
        log_info("automation: {} of an earlier version removed", older.string());
    }
}

std::vector<fs::path> automation_secret_files(const fs::path& state_dir) {
    // The main file is listed whether or not it exists; set-aside copies are added only when the
    // folder can be opened and read.
    std::vector<fs::path> files = {secrets_file_path(state_dir)};
    const UniqueFd folder(::open(state_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK));
    if (!folder) return files;
    for (const std::string& name : set_aside_names_in(folder.get())) files.push_back(state_dir / name);
    return files;
}

std::shared_ptr<AutomationContext> new_automation_context(AutomationContextOptions options,
                                                          std::shared_ptr<HostContext> host,
                                                          std::shared_ptr<SessionsContext> held) {
    // Copied before host is moved into the context, as the paths below are built from it.
    const fs::path home = host->home_dir;
    auto context = std::make_shared<AutomationContext>(std::move(host), std::move(held));
    context->sync_runtime = std::make_shared<SyncRuntime>();
    context->framework_jobs = std::make_shared<FrameworkJobs>();
    context->state_dir = options.state_dir ? *options.state_dir : default_automation_state_dir(home);
    context->automation_home = home / "telvoro" / "automation";
    context->framework_dir = context->automation_home / "framework";
    context->automations_dir = context->automation_home / "automations";
    context->runs_dir = context->automation_home / "runs";
    context->v1_dir = v1_root_in_home(home);
    context->sync_state_file = context->state_dir / kSyncStateName;
    // Without a layout, v1_dir keeps the folder found in the home and no transport is set here.
    // With one, v1_dir may become empty, as it does for Windows.
    if (options.layout) {
        context->layout = options.layout;
        context->v1_dir = v1_root_dir(*options.layout);
        // A transfer for the context's work ends when its threads are stopped.
        context->set_http_transport(new_curl_http_transport(context->threads->stop_token()));
        context->account_transport = new_device_self_transport(*options.layout, context->threads->stop_token());
    }
    return context;
}

ToolChoices tool_choices(AutomationContext& context) {
    const ToolSearchDirs dirs = snapshot_cli_search_dirs(*context.host);
    auto ready = [&context](std::string_view name) {
        const auto tool = parse_ai_cli(name);
        if (!tool) return false;
        // Reads the cache and starts no probe, so a tool that has not been probed yet counts as
        // not ready.
        const auto cached = cached_readiness(context.held->readiness, *tool);
        return cached && cached->ready;
    };
    ToolChoices choices;
    choices.default_cli = default_cli(ready, dirs);
    // The lambda outlives this call and therefore owns a copy of the search folders; tools
    // installed in folders added later are not seen through it. An unknown name gives an empty
    // list.
    choices.executables = [dirs](std::string_view name) {
        const auto tool = parse_ai_cli(name);
        return tool ? list_cli_candidates(dirs, *tool) : std::vector<std::string>{};
    };
    return choices;
}

RunEndHooks run_end_hooks(const std::shared_ptr<AutomationContext>& context) {
    RunEndHooks hooks;
    // The push hook stays unset without a notifier. Otherwise it holds the notifier itself and
    // works without the context.
    if (context->held->push_notifier) {
        hooks.push = [notifier = context->held->push_notifier](const std::string& id, const std::string& title,
                                                         const std::string& kind) { notifier->push(id, title, kind); };
    }
    // A strong pointer in the hooks would keep the context alive for as long as a run holds them.
    // Each hook locks it for the length of one call; once the context is gone, is_queued answers
    // false and the others do nothing.
    std::weak_ptr<AutomationContext> weak = context;
    hooks.is_queued = [weak](const std::string& run_id) {
        const auto held = weak.lock();
        return held && is_run_queued(held->queue, run_id);
    };
    hooks.deliver = [weak](const std::string& automation_id, const std::string& run_id) {
        if (const auto held = weak.lock()) deliver_run_result(*held, automation_id, run_id);
    };
    hooks.report = [weak](const std::string& automation_id, const std::string& run_id) {
        if (const auto held = weak.lock()) spawn_run_report(held, automation_id, run_id);
    };
    return hooks;
}

void fail_queued_run(const std::shared_ptr<AutomationContext>& context, const RunQueueEntry& entry,
                     std::string_view error, std::int64_t now) {
    // Leaves the queue first, so the is_queued hook no longer finds the run while its record is
    // being finished as failed.
    remove_queued_run(context->queue, entry.run_id);
    finish_run_record(RunFolders{context->automations_dir, context->runs_dir},
                      RunRef{entry.automation_id, entry.run_id, entry.session_id}, "failed", std::nullopt, RunResult{},
                      error, now, run_end_hooks(context));
}

EnvList secrets_environment(const AutomationContext& context, std::string_view automation_id) {
    // Read from the file on each call, so a changed secret reaches the next caller. An automation
    // without an entry gets an empty list.
    const SecretsMap secrets = read_automation_secrets(context.state_dir);
    const auto it = secrets.find(std::string(automation_id));
    if (it == secrets.end()) return {};
    return EnvList(it->second.begin(), it->second.end());
}

Status remove_automation_files(AutomationContext& context, const std::string& id, bool with_runs, std::int64_t now) {
    // Held to the end, so that reading, changing and writing the secrets file is one step towards
    // others that take this lock.
    std::lock_guard lock(context.store_lock);
    // A definition still there is no deletion: its secrets and runs stay with it.
    if (auto removed = remove_store_folder(context.automations_dir / id); !removed) return removed;
    // The file is rewritten only if the automation had an entry. Trouble with secrets or runs does
    // not fail the call, because the definition is already gone by then.
    if (auto secrets = read_secrets_for_change(context.state_dir, now); secrets && secrets->erase(id) > 0) {
        if (auto written = write_automation_secrets(context.state_dir, *secrets); !written) {
            log_warn("automation: {} secrets not removed: {}", id, written.error().message);
        }
    }
    if (with_runs) (void)remove_store_folder(context.runs_dir / id);
    return {};
}

}  // namespace telvoro
