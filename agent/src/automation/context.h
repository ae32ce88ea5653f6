#pragma once
// The one automation context of a process (the run loop, the desktop host or
// automation-serve): where the automation files live, the state that must
// exist once per process (the run queue above all), and the few outside
// services runs need. It works beside the process's host context and held
// sessions, which it shares and does not own; shared by reference counting.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "automation/model/definition.h"
#include "automation/runs/run_queue.h"
#include "automation/runs/run_record.h"
#include "base/error.h"
#include "base/thread_set.h"
#include "core/layout.h"
#include "host/host_context.h"
#include "sessions/context.h"
#include "sessions/tools/cli_tools.h"

namespace telvoro {

// Web requests of delivery and the Node.js installation.
class HttpTransport {
public:
    virtual ~HttpTransport() = default;
    virtual Result<std::string> get(const std::string& url, std::uint64_t limit) = 0;
    virtual Status download(const std::string& url, const std::filesystem::path& target, std::uint64_t limit) = 0;
    // The answer's HTTP status.
    virtual Result<int> post_json(const std::string& url, const nlohmann::json& body) = 0;
};

// One signed device_self request with an "action" on behalf of the account sync.
class AutomationTransport {
public:
    virtual ~AutomationTransport() = default;
    virtual Result<nlohmann::json> call_account_action(const nlohmann::json& body) = 0;
};

struct AutomationContextOptions {
    std::optional<std::filesystem::path> state_dir;
    std::optional<InstallLayout> layout;
};

struct SyncRuntime;
struct FrameworkJobs;

struct AutomationContext : std::enable_shared_from_this<AutomationContext> {
    AutomationContext(std::shared_ptr<HostContext> host, std::shared_ptr<SessionsContext> held)
        : host(std::move(host)), held(std::move(held)) {}

    // The process's host context (the home folder, the tool folders) and its
    // held sessions, which runs start and watch.
    const std::shared_ptr<HostContext> host;
    const std::shared_ptr<SessionsContext> held;

    // Folders; the home folder is the host context's.
    std::filesystem::path automation_home;  // <home>/telvoro/automation
    std::filesystem::path framework_dir;
    std::filesystem::path automations_dir;
    std::filesystem::path runs_dir;
    std::filesystem::path state_dir;
    std::filesystem::path sync_state_file;
    std::optional<std::filesystem::path> v1_dir;
    std::optional<InstallLayout> layout;

    RunQueue queue;
    // Serialises changes to definitions, the secrets file and message files.
    std::mutex store_lock;
    // Every read-modify-write of the sync state file.
    std::mutex sync_lock;
    std::atomic<bool> sync_wake{false};
    std::atomic<std::int64_t> last_sync{0};
    std::atomic<bool> scheduler_busy{false};
    std::atomic<std::int64_t> last_scheduler_pass{0};

    std::shared_ptr<AutomationTransport> account_transport;

    // The account sync's flags and gate answers, and the framework's last jobs.
    std::shared_ptr<SyncRuntime> sync_runtime;
    std::shared_ptr<FrameworkJobs> framework_jobs;

    // The threads of runs, passes, syncs and notices: stopped and joined with
    // the context, each within a bound (they hold the context by reference count).
    const std::unique_ptr<ThreadSet> threads = std::make_unique<ThreadSet>(std::chrono::seconds(2));

    // Copied out under its lock before use.
    std::shared_ptr<HttpTransport> http_transport() const;
    void set_http_transport(std::shared_ptr<HttpTransport> transport);

private:
    mutable std::mutex transport_lock_;
    std::shared_ptr<HttpTransport> http_;
};

// Builds the context beside the process's host context and held sessions;
// its folders lie below the host's home folder. Creates nothing on disk.
std::shared_ptr<AutomationContext> new_automation_context(AutomationContextOptions options,
                                                          std::shared_ptr<HostContext> host,
                                                          std::shared_ptr<SessionsContext> held);

// The automation state folder in `home` when none is given.
std::filesystem::path default_automation_state_dir(const std::filesystem::path& home);

// Moves the automation state an earlier version kept in the default folder
// of `home` (the secrets, with copies set aside as unreadable, the sync and
// scheduler state and the settings file) into `state_dir`, where the
// install's state is never served. A file already in `state_dir` wins and
// the older copy is removed; a file that cannot be moved stays where it was,
// for the next start. The older folder goes once it is empty. Nothing else
// in it is touched, and no link on the way is followed.
void move_earlier_automation_state(const std::filesystem::path& home, const std::filesystem::path& state_dir);

// The files of an automation state folder that hold the automations'
// secrets: the secrets file and the copies of it set aside as unreadable.
std::vector<std::filesystem::path> automation_secret_files(const std::filesystem::path& state_dir);

// The older v1 data folder of an install; none for a layout that has none.
std::optional<std::filesystem::path> v1_root_dir(const InstallLayout& layout);
std::filesystem::path v1_root_in_home(const std::filesystem::path& home);

// The system curl behind the web transport. Its transfers, and the signed
// device_self calls below, end at `stop`.
std::shared_ptr<HttpTransport> new_curl_http_transport(std::stop_token stop = {});
// Signed device_self calls with the install's identity, read at each call.
std::shared_ptr<AutomationTransport> new_device_self_transport(InstallLayout layout, std::stop_token stop = {});

// What the definition check needs of this device's tools: the default tool
// from the readiness cache and the search folders, and each tool's executables.
ToolChoices tool_choices(AutomationContext& context);

// The hooks a closing run sets off: its push notice, and the queue check
// that keeps pruning away from queued runs.
RunEndHooks run_end_hooks(const std::shared_ptr<AutomationContext>& context);

// Closes a queued run that could not be launched: out of the queue, then
// recorded "failed" with the error.
void fail_queued_run(const std::shared_ptr<AutomationContext>& context, const RunQueueEntry& entry,
                     std::string_view error, std::int64_t now);

// The named secrets of an automation as environment pairs; empty when none.
EnvList secrets_environment(const AutomationContext& context, std::string_view automation_id);

// Removes an automation's definition folder and its secrets, and with
// `with_runs` its run folders too, under the store lock. The error is the
// definition folder's that could not be removed; nothing else is then touched.
Status remove_automation_files(AutomationContext& context, const std::string& id, bool with_runs, std::int64_t now);

}  // namespace telvoro
