#pragma once
// The one automation context of a process (the run loop, the desktop host or
// automation-serve): where the automation files live, the state that must
// exist once per process (the run queue above all), and the few outside
// services runs need. It is also the process's host context, so the router and
// the gate read their members from it; shared by reference counting.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "automation/definition.h"
#include "automation/readiness.h"
#include "automation/run_queue.h"
#include "automation/run_record.h"
#include "base/error.h"
#include "base/thread_set.h"
#include "core/layout.h"
#include "host/host_context.h"
#include "sessions/hooks.h"
#include "sessions/registry.h"

namespace telvoro {

// Sends the push notice of a session or run to the account's devices.
class PushNotifier {
public:
    virtual ~PushNotifier() = default;
    // kind: "done", "input" or "error"; never waits.
    virtual void push(const std::string& session_id, const std::string& title, const std::string& kind) = 0;
};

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
    std::filesystem::path home;
    std::optional<std::filesystem::path> state_dir;
    std::optional<std::filesystem::path> sessions_dir;
    std::optional<std::filesystem::path> hooks_dir;
    std::optional<ToolSearchDirs> search_dirs;
    // Set to an empty value: holders run inside the process.
    std::optional<std::optional<std::filesystem::path>> holder_executable;
    std::optional<InstallLayout> layout;
    std::optional<std::chrono::seconds> access_recheck;
    std::shared_ptr<PushNotifier> push_notifier;
};

struct SyncRuntime;
struct FrameworkJobs;

struct AutomationContext : HostContext, std::enable_shared_from_this<AutomationContext> {
    explicit AutomationContext(std::shared_ptr<DeviceGate> gate) : HostContext(std::move(gate)) {}

    // Folders; the home folder is HostContext::home_dir.
    std::filesystem::path automation_home;  // <home>/telvoro/automation
    std::filesystem::path framework_dir;
    std::filesystem::path automations_dir;
    std::filesystem::path runs_dir;
    std::filesystem::path state_dir;
    std::filesystem::path sync_state_file;
    std::filesystem::path sessions_dir;
    std::filesystem::path hooks_dir;
    std::optional<std::filesystem::path> holder_executable;  // none: holders run inside the process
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
    std::chrono::seconds access_recheck{30};

    std::shared_ptr<AutomationTransport> account_transport;
    std::shared_ptr<PushNotifier> push_notifier;
    std::atomic<std::uint64_t> live_attachments{0};

    // The once-an-hour read log: (account, item) -> Unix seconds last logged.
    std::mutex read_log_lock;
    std::map<std::pair<std::string, std::string>, std::int64_t> read_log;

    ReadinessState readiness;
    // The account sync's flags and gate answers, and the framework's last jobs.
    std::shared_ptr<SyncRuntime> sync_runtime;
    std::shared_ptr<FrameworkJobs> framework_jobs;

    // The held sessions of this process and the hooks of its agent sessions.
    SessionRegistry registry;
    std::shared_ptr<HooksContext> hooks;

    // The threads of runs, passes, syncs and notices: joined with the context.
    const std::unique_ptr<ThreadSet> threads = std::make_unique<ThreadSet>();

    // Copied out under its lock before use.
    std::shared_ptr<HttpTransport> http_transport() const;
    void set_http_transport(std::shared_ptr<HttpTransport> transport);

private:
    mutable std::mutex transport_lock_;
    std::shared_ptr<HttpTransport> http_;
};

// Builds the context; creates nothing on disk. `gate` is the process's caller
// admission.
std::shared_ptr<AutomationContext> new_automation_context(AutomationContextOptions options,
                                                          std::shared_ptr<DeviceGate> gate);

// The running program made canonical, else "telvoro-agent".
std::filesystem::path default_holder_executable(const std::optional<std::string>& running_program);

// The older v1 data folder of an install; none for a layout that has none.
std::optional<std::filesystem::path> v1_root_dir(const InstallLayout& layout);
std::filesystem::path v1_root_in_home(const std::filesystem::path& home);

// The system curl behind the web transport.
std::shared_ptr<HttpTransport> new_curl_http_transport();
// Signed device_self calls with the install's identity, read at each call.
std::shared_ptr<AutomationTransport> new_device_self_transport(InstallLayout layout);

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
// `with_runs` its run folders too, under the store lock.
void remove_automation_files(AutomationContext& context, const std::string& id, bool with_runs, std::int64_t now);

}  // namespace telvoro
