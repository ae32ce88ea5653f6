#pragma once
// The automation framework trained automations need: an npm project in
// <automation home>/framework with Playwright and its browser, the two helper
// packages, and version.json, whose presence means "installed". One
// background job installs, updates or removes it, writing its progress into a
// job log the apps follow; it also switches the scheduler on and off.

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "automation/framework/node_install.h"
#include "host/cli_search_path.h"
#include "platform/process.h"

namespace telvoro {

struct AutomationContext;

enum class FrameworkJobKind { Install, Update, Uninstall, UninstallPurge };

// "install", "update" or "uninstall" (both uninstall kinds).
std::string_view framework_job_kind_name(FrameworkJobKind kind);

inline constexpr std::size_t kMaxJobLineBytes = 500;
inline constexpr std::size_t kMaxJobLines = 5000;
inline constexpr std::size_t kJobLinesDropped = 500;

// One framework job as the API and the job's thread share it.
struct FrameworkJob {
    explicit FrameworkJob(std::string job_id) : id(std::move(job_id)) {}
    const std::string id;
    mutable std::mutex lock;  // guards everything below
    std::deque<std::string> lines;
    bool finished = false;
    std::optional<bool> ok;
    std::optional<std::string> error;
};
using FrameworkJobRef = std::shared_ptr<FrameworkJob>;

// Without terminal escapes and trailing blanks, cut to 500 bytes; an empty
// line is not stored; a full log first drops its 500 oldest lines.
void append_job_line(FrameworkJob& job, std::string_view text);

// The job log from `since` (clamped) on, as the log route answers it.
nlohmann::json read_job_log(const FrameworkJob& job, std::uint64_t since);

// Ends the job: its last line, ok and error. Nothing changes it after this.
void finish_framework_job(FrameworkJob& job, FrameworkJobKind kind, const std::optional<std::string>& error);

std::filesystem::path automation_settings_path(const std::filesystem::path& state_dir);
// {"changedAt", "scheduler"} in the settings file; errors are ignored.
void set_scheduler_setting(const AutomationContext& context, bool on);

// What the job's thread is given.
struct FrameworkJobRequest {
    std::shared_ptr<AutomationContext> context;
    FrameworkJobRef job;
    FrameworkJobKind kind = FrameworkJobKind::Install;
    bool allow_node_install = false;
    ToolSearchDirs dirs;
    // The agent's stop: the program the job waits on is killed with its group,
    // and the job ends as failed at the step it had reached.
    std::stop_token stop{};
};

// Time limits of the job's outside programs; tests shorten them.
struct FrameworkLimits {
    std::chrono::seconds node_step{1200};
    std::chrono::seconds node_version{15};
};

// The body of the "automation-framework" thread; every outcome ends in the
// job record and two log lines.
void run_framework_job(const FrameworkJobRequest& request, const FrameworkLimits& limits = {});

// Runs one npm or npx command in the framework folder with its output
// streamed into the job log.
Status run_node_step(const FrameworkJobRequest& request, std::string_view label, SpawnOptions command,
                     const std::filesystem::path& node_bin, std::chrono::seconds limit);

// The npm packages of the framework, in order: (name, version range).
struct FrameworkPackage {
    std::string_view name;
    std::string_view range;
};
extern const std::vector<FrameworkPackage> kFrameworkPackages;

// The last five framework jobs of a context, newest last.
struct FrameworkJobs {
    std::mutex lock;
    std::deque<FrameworkJobRef> jobs;
};
inline constexpr std::size_t kMaxFrameworkJobs = 5;

FrameworkJobs& framework_jobs(const std::shared_ptr<AutomationContext>& context);
bool framework_job_running(const std::shared_ptr<AutomationContext>& context);
FrameworkJobRef find_framework_job(const std::shared_ptr<AutomationContext>& context, std::string_view id);

}  // namespace telvoro
