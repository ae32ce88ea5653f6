#include "automation/context.h"

#include <cstdlib>
#include <system_error>

#include <nlohmann/json.hpp>

#include "automation/sync/account_sync.h"
#include "automation/sync/account_sync_phases.h"
#include "automation/delivery/delivery.h"
#include "automation/framework/framework.h"
#include "automation/model/secrets.h"
#include "automation/model/store.h"
#include "base/json.h"
#include "core/identity.h"
#include "core/log.h"
#include "service/curl.h"
#include "service/device_self.h"

namespace telvoro {

namespace fs = std::filesystem;

namespace {

bool is_folder(const fs::path& path) {
    std::error_code ec;
    return fs::is_directory(path, ec);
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

}  // namespace

std::shared_ptr<HttpTransport> AutomationContext::http_transport() const {
    std::lock_guard lock(transport_lock_);
    return http_;
}

void AutomationContext::set_http_transport(std::shared_ptr<HttpTransport> transport) {
    std::lock_guard lock(transport_lock_);
    http_ = std::move(transport);
}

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
            const fs::path parent = layout.base_dir.parent_path();
            return v1_root_in_home(parent.empty() ? layout.base_dir : parent);
        }
        case LayoutKind::windows: return std::nullopt;
    }
    return std::nullopt;
}

std::shared_ptr<HttpTransport> new_curl_http_transport(std::stop_token stop) {
    return std::make_shared<CurlHttpTransport>(std::move(stop));
}

std::shared_ptr<AutomationTransport> new_device_self_transport(InstallLayout layout, std::stop_token stop) {
    return std::make_shared<DeviceSelfTransport>(std::move(layout), std::move(stop));
}

fs::path default_automation_state_dir(const fs::path& home) { return home / ".telvoro" / "automation-state"; }

std::shared_ptr<AutomationContext> new_automation_context(AutomationContextOptions options,
                                                          std::shared_ptr<HostContext> host,
                                                          std::shared_ptr<SessionsContext> held) {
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
    context->sync_state_file = context->state_dir / "automation-backend.json";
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
        const auto cached = cached_readiness(context.held->readiness, *tool);
        return cached && cached->ready;
    };
    ToolChoices choices;
    choices.default_cli = default_cli(ready, dirs);
    choices.executables = [dirs](std::string_view name) {
        const auto tool = parse_ai_cli(name);
        return tool ? list_cli_candidates(dirs, *tool) : std::vector<std::string>{};
    };
    return choices;
}

RunEndHooks run_end_hooks(const std::shared_ptr<AutomationContext>& context) {
    RunEndHooks hooks;
    if (context->held->push_notifier) {
        hooks.push = [notifier = context->held->push_notifier](const std::string& id, const std::string& title,
                                                         const std::string& kind) { notifier->push(id, title, kind); };
    }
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
    remove_queued_run(context->queue, entry.run_id);
    finish_run_record(RunFolders{context->automations_dir, context->runs_dir},
                      RunRef{entry.automation_id, entry.run_id, entry.session_id}, "failed", std::nullopt, RunResult{},
                      error, now, run_end_hooks(context));
}

EnvList secrets_environment(const AutomationContext& context, std::string_view automation_id) {
    const SecretsMap secrets = read_automation_secrets(context.state_dir);
    const auto it = secrets.find(std::string(automation_id));
    if (it == secrets.end()) return {};
    return EnvList(it->second.begin(), it->second.end());
}

void remove_automation_files(AutomationContext& context, const std::string& id, bool with_runs, std::int64_t now) {
    std::lock_guard lock(context.store_lock);
    (void)remove_path_if_exists(context.automations_dir / id);
    if (auto secrets = read_secrets_for_change(context.state_dir, now); secrets && secrets->erase(id) > 0) {
        if (auto written = write_automation_secrets(context.state_dir, *secrets); !written) {
            log_warn("automation: {} secrets not removed: {}", id, written.error().message);
        }
    }
    if (with_runs) (void)remove_path_if_exists(context.runs_dir / id);
}

}  // namespace telvoro
