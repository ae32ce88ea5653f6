#include "automation/framework/framework.h"

#include <map>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "automation/context.h"
#include "automation/framework/helper_packages.h"
#include "automation/model/secrets.h"
#include "automation/model/store.h"
#include "automation/runs/run_launch.h"
#include "base/terminal_text.h"
#include "base/text.h"
#include "core/atomic_write.h"
#include "core/log.h"
#include "host/files/run_as.h"
#include "core/options.h"
#include "platform/captured_run.h"
#include "platform/platform.h"
#include "sessions/tools/cli_tools.h"

namespace telvoro {

namespace fs = std::filesystem;
using Json = nlohmann::json;

const std::vector<FrameworkPackage> kFrameworkPackages = {
    {"playwright", "^1.58.2"},
    {"playwright-extra", "^4.3.6"},
    {"playwright-stealth", "^0.0.1"},
    {"puppeteer-extra-plugin-stealth", "^2.11.2"},
    {"jimp", "^1.6.0"},
    {"@aws-sdk/client-s3", "^3.991.0"},
    {"xvfb", "^0.4.0"},
};

namespace {

using StepResult = std::optional<std::string>;  // the failure text, or none

std::string browser_unavailable() {
    return fmt::format("unavailable ({} {})", platform::system_name(), platform::processor_name());
}

// The toolchain found on the device, the agent's own, or a fresh installation.
Result<NodeToolchain> pick_node(const FrameworkJobRequest& request) {
    const AutomationContext& context = *request.context;
    if (const auto bin = find_node_toolchain(context.host->home_dir, request.dirs)) {
        if (auto toolchain = node_toolchain_in(*bin)) {
            toolchain->source = is_own_node_install(context.host->home_dir, *bin) ? "telvoro" : "user";
            return *toolchain;
        }
    }
    if (!request.allow_node_install) {
        return fail(
            "AUTOMATION-NODE-MISSING: node / npm not found next to the CLI or on the PATH of the service user - "
            "install Node.js for this user, or allow Telvoro to install it");
    }
    auto base = node_dist_base();
    if (!base) return std::unexpected(base.error());
    NodeInstallSetup setup;
    setup.home = context.host->home_dir;
    setup.transport = context.http_transport();
    setup.dist_base = *base;
    setup.add_line = [job = request.job](std::string_view line) { append_job_line(*job, line); };
    setup.stop = request.stop;
    return install_node(setup);
}

std::optional<std::string> package_version(const fs::path& framework, std::string_view name) {
    const auto package = read_automation_json(framework / "node_modules" / name / "package.json");
    if (!package || !package->is_object()) return std::nullopt;
    const auto it = package->find("version");
    if (it == package->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

Json components(const fs::path& framework, const std::string& browser) {
    const std::string layout(kFrameworkLayoutVersion);
    Json list = Json::array({Json{{"name", "node_modules"}, {"version", layout}}});
    for (const auto& package : kFrameworkPackages) {
        const auto version = package_version(framework, package.name);
        list.push_back(Json{{"name", package.name}, {"version", version ? Json(*version) : Json(nullptr)}});
    }
    list.push_back(Json{{"name", "chromium"}, {"version", browser}});
    list.push_back(Json{{"name", "telvoro-ai"}, {"version", layout}});
    list.push_back(Json{{"name", "telvoro-result"}, {"version", layout}});
    return list;
}

Json package_json() {
    Json dependencies = Json::object();
    for (const auto& package : kFrameworkPackages) dependencies[std::string(package.name)] = package.range;
    return Json{{"name", "telvoro-automation-framework"},
                {"version", fmt::format("{}.0.0", kFrameworkLayoutVersion)},
                {"private", true},
                {"description", "Installed and managed by the Telvoro agent - do not edit"},
                {"dependencies", std::move(dependencies)}};
}

// Writes into the framework with the home owner's rights.
Status as_home_owner(const AutomationContext& context, const std::function<Status()>& write) {
    const auto acting = RunAsOwner::enter(context.host->home_dir.string());
    if (!acting) return std::unexpected(acting.error());
    return write();
}

SpawnOptions node_command(const fs::path& program, std::vector<std::string> args) {
    SpawnOptions command;
    command.program = program.string();
    command.args = std::move(args);
    return command;
}

std::string node_version_text(const FrameworkJobRequest& request, const NodeToolchain& toolchain,
                              const FrameworkLimits& limits) {
    SpawnOptions command = node_command(toolchain.node, {"--version"});
    const auto owner = home_owner_of(request.context->host->home_dir.string());
    if (!owner) return {};
    command.run_as = *owner;
    const CapturedRun run = run_group_by_lines(std::move(command), limits.node_version, nullptr, request.stop);
    return std::string(trim(run.stdout_text));
}

// A job the agent's stop reached goes no further: it fails with the step it
// cut short, or between two steps with the stop itself.
StepResult stopped(const FrameworkJobRequest& request, const Status& step = {}) {
    if (!request.stop.stop_requested()) return std::nullopt;
    return step ? std::string(kStoppingText) : step.error().message;
}

StepResult make_folders(const FrameworkJobRequest& request) {
    const AutomationContext& context = *request.context;
    // The framework is the home owner's, whose node and npm fill it.
    const auto owner = home_owner_of(context.host->home_dir.string());
    if (!owner) return owner.error().message;
    for (const fs::path& folder : {context.host->home_dir / "telvoro", context.automation_home, context.framework_dir,
                                   context.automations_dir, context.runs_dir}) {
        auto made = *owner ? make_owner_folders(*owner, folder) : make_plain_folder(folder);
        if (!made) return made.error().message;
    }
    return std::nullopt;
}

StepResult install_steps(const FrameworkJobRequest& request, const FrameworkLimits& limits) {
    const AutomationContext& context = *request.context;
    FrameworkJob& job = *request.job;
    if (auto failed = make_folders(request)) return failed;
    append_job_line(job, fmt::format("folder {}", context.automation_home.string()));

    auto toolchain = pick_node(request);
    if (!toolchain) return toolchain.error().message;
    if (auto cut = stopped(request)) return cut;
    append_job_line(job, fmt::format("node {} ({})", toolchain->node.string(), toolchain->source));

    const fs::path framework = context.framework_dir;
    if (auto written = as_home_owner(context, [&] { return write_json_file(framework / "package.json", package_json()); });
        !written) {
        return fmt::format("package.json: {}", error_words(written.error()));
    }
    std::vector<std::string> npm_args = {"install", "--prefix", framework.string(), "--no-audit", "--no-fund",
                                         "--no-update-notifier"};
    for (const auto& package : kFrameworkPackages) npm_args.push_back(fmt::format("{}@{}", package.name, package.range));
    if (auto npm = run_node_step(request, "npm install --prefix framework <packages>",
                                 node_command(toolchain->npm, std::move(npm_args)), toolchain->bin, limits.node_step);
        !npm) {
        return npm.error().message;
    }
    if (auto cut = stopped(request)) return cut;
    std::string browser = "installed";
    const Status npx =
        run_node_step(request, "npx playwright install chromium",
                      node_command(toolchain->npx, {"--no-install", "playwright", "install", "chromium"}),
                      toolchain->bin, limits.node_step);
    // A browser step the stop cut short is no missing browser: the job does not finish.
    if (auto cut = stopped(request, npx)) return cut;
    if (!npx) {
        append_job_line(job, fmt::format("no browser on this device ({}); automations that open a web page cannot "
                                         "run here",
                                         npx.error().message));
        browser = browser_unavailable();
    }
    const std::string node_version = node_version_text(request, *toolchain, limits);
    if (auto cut = stopped(request)) return cut;
    Json parts = components(framework, browser);

    const fs::path node_modules = framework / "node_modules";
    if (auto written = as_home_owner(context, [&] { return write_ai_helper_package(node_modules); }); !written) {
        return fmt::format("telvoro-ai: {}", error_words(written.error()));
    }
    append_job_line(job, fmt::format("telvoro-ai {} written", kFrameworkLayoutVersion));
    if (auto written = as_home_owner(context, [&] { return write_result_helper_package(node_modules); }); !written) {
        return fmt::format("telvoro-result: {}", error_words(written.error()));
    }
    append_job_line(job, fmt::format("telvoro-result {} written", kFrameworkLayoutVersion));

    const Json version{{"version", std::string(kFrameworkLayoutVersion)},
                       {"installedAt", format_utc_time(automation_now(context))},
                       {"installedByAgent", kAgentVersion},
                       {"node", utf8_lossy(toolchain->node.native())},
                       {"nodeVersion", node_version},
                       {"nodeSource", toolchain->source},
                       {"components", std::move(parts)}};
    if (auto written = as_home_owner(context, [&] { return write_json_file(framework / "version.json", version); });
        !written) {
        return fmt::format("version.json: {}", error_words(written.error()));
    }
    set_scheduler_setting(context, true);
    append_job_line(job, "scheduler on");
    return std::nullopt;
}

// As the home's owner: a folder on the way swapped for a link, even during
// the removal, takes it nowhere the owner could not go.
StepResult remove_folder(const AutomationContext& context, FrameworkJob& job, const fs::path& folder,
                         std::string_view shown) {
    if (auto removed = as_home_owner(context, [&] { return remove_path_if_exists(folder); }); !removed) {
        return fmt::format("{}: {}", shown, error_words(removed.error()));
    }
    append_job_line(job, fmt::format("removed {}", folder.string()));
    return std::nullopt;
}

StepResult uninstall_steps(const FrameworkJobRequest& request) {
    const AutomationContext& context = *request.context;
    FrameworkJob& job = *request.job;
    // Off first, so a failed removal leaves no scheduler firing into a half framework.
    set_scheduler_setting(context, false);
    append_job_line(job, "scheduler off");
    if (auto failed = remove_folder(context, job, context.framework_dir, "framework/")) return failed;
    if (request.kind != FrameworkJobKind::UninstallPurge) {
        append_job_line(job, "automations and runs are kept");
        return std::nullopt;
    }
    for (const fs::path& folder : {context.automations_dir, context.runs_dir}) {
        if (auto failed = remove_folder(context, job, folder, folder.string())) return failed;
    }
    std::error_code ignored;
    fs::remove(secrets_file_path(context.state_dir), ignored);
    append_job_line(job, "removed the automations' secrets");
    return std::nullopt;
}

}  // namespace

std::string_view framework_job_kind_name(FrameworkJobKind kind) {
    switch (kind) {
        case FrameworkJobKind::Install: return "install";
        case FrameworkJobKind::Update: return "update";
        case FrameworkJobKind::Uninstall:
        case FrameworkJobKind::UninstallPurge: return "uninstall";
    }
    return "install";
}

void append_job_line(FrameworkJob& job, std::string_view text) {
    const std::string stripped = strip_terminal_escapes(text);
    std::string_view line = stripped;
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.remove_suffix(1);
    line = truncate_utf8(line, kMaxJobLineBytes);
    if (line.empty()) return;
    std::lock_guard lock(job.lock);
    if (job.lines.size() >= kMaxJobLines) job.lines.erase(job.lines.begin(), job.lines.begin() + kJobLinesDropped);
    job.lines.emplace_back(line);
}

Json read_job_log(const FrameworkJob& job, std::uint64_t since) {
    std::lock_guard lock(job.lock);
    const std::size_t from = static_cast<std::size_t>(std::min<std::uint64_t>(since, job.lines.size()));
    Json lines = Json::array();
    for (std::size_t i = from; i < job.lines.size(); ++i) lines.push_back(job.lines[i]);
    return Json{{"lines", std::move(lines)},
                {"next", job.lines.size()},
                {"done", job.finished},
                {"ok", job.ok ? Json(*job.ok) : Json(nullptr)},
                {"error", job.error ? Json(*job.error) : Json(nullptr)}};
}

void finish_framework_job(FrameworkJob& job, FrameworkJobKind kind, const std::optional<std::string>& error) {
    const std::string last = error ? fmt::format("{} failed: {}", framework_job_kind_name(kind), *error)
                                   : fmt::format("{} finished", framework_job_kind_name(kind));
    append_job_line(job, last);
    std::lock_guard lock(job.lock);
    job.ok = !error.has_value();
    job.error = error;
    job.finished = true;
}

fs::path automation_settings_path(const fs::path& state_dir) { return state_dir / "automation.json"; }

void set_scheduler_setting(const AutomationContext& context, bool on) {
    std::error_code ignored;
    fs::create_directories(context.state_dir, ignored);
    const Json settings{{"changedAt", format_utc_time(automation_now(context))}, {"scheduler", on}};
    (void)write_json_file(automation_settings_path(context.state_dir), settings);
}

Status run_node_step(const FrameworkJobRequest& request, std::string_view label, SpawnOptions command,
                     const fs::path& node_bin, std::chrono::seconds limit) {
    const AutomationContext& context = *request.context;
    FrameworkJobRef job = request.job;
    append_job_line(*job, fmt::format("$ {}", label));
    command.clear_env = true;
    command.set_env.clear();
    for (auto& [name, value] : build_child_environment(context.host->home_dir, search_path_with(node_bin, request.dirs))) {
        command.set_env[name] = value;
    }
    command.set_env["PLAYWRIGHT_BROWSERS_PATH"] = (context.framework_dir / "ms-playwright").string();
    command.set_env["npm_config_update_notifier"] = "false";
    command.set_env["npm_config_fund"] = "false";
    command.cwd = context.framework_dir.string();
    const auto owner = home_owner_of(context.host->home_dir.string());
    if (!owner) return fail(fmt::format("{}: could not be started ({})", label, error_words(owner.error())));
    command.run_as = *owner;
    const LineSink sink = std::make_shared<const std::function<void(const std::string&)>>(
        [job](const std::string& line) { append_job_line(*job, line); });
    const CapturedRun run = run_group_by_lines(std::move(command), limit, sink, request.stop);
    if (run.error) return fail(fmt::format("{}: could not be started ({})", label, *run.error));
    if (run.timed_out) return fail(fmt::format("{}: no end after {} min", label, limit.count() / 60));
    if (!run.exited || run.code != 0) return fail(fmt::format("{}: exit code {}", label, run.exited ? run.code : -1));
    return {};
}

void run_framework_job(const FrameworkJobRequest& request, const FrameworkLimits& limits) {
    const std::string_view kind = framework_job_kind_name(request.kind);
    log_info("automation: framework {} started", kind);
    const bool removing = request.kind == FrameworkJobKind::Uninstall ||
                          request.kind == FrameworkJobKind::UninstallPurge;
    const StepResult error = removing ? uninstall_steps(request) : install_steps(request, limits);
    finish_framework_job(*request.job, request.kind, error);
    if (error) {
        log_info("automation: framework {} failed", kind);
    } else {
        log_info("automation: framework {} done", kind);
    }
}

FrameworkJobs& framework_jobs(const std::shared_ptr<AutomationContext>& context) { return *context->framework_jobs; }

bool framework_job_running(const std::shared_ptr<AutomationContext>& context) {
    FrameworkJobs& jobs = framework_jobs(context);
    std::lock_guard lock(jobs.lock);
    for (const FrameworkJobRef& job : jobs.jobs) {
        std::lock_guard job_lock(job->lock);
        if (!job->finished) return true;
    }
    return false;
}

FrameworkJobRef find_framework_job(const std::shared_ptr<AutomationContext>& context, std::string_view id) {
    FrameworkJobs& jobs = framework_jobs(context);
    std::lock_guard lock(jobs.lock);
    for (const FrameworkJobRef& job : jobs.jobs) {
        if (job->id == id) return job;
    }
    return nullptr;
}

}  // namespace telvoro
