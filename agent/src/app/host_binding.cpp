#include "app/host_binding.h"

#include <mutex>
#include <utility>

#include "app/process_context.h"
#include "automation/api/api.h"
#include "automation/context.h"
#include "automation/runs/run_recovery.h"
#include "base/clock.h"
#include "devicelumo/state_files.h"
#include "service/agent_push.h"
#include "service/bridge_types.h"

#include "host/files/file_route.h"
#include "host/host_context.h"
#include "host/host_thread.h"
#include "host/routes/router.h"
#include "machost/admission.h"
#include "machost/own_routes.h"
#include "machost/startup.h"
#include "platform/platform.h"
#include "sessions/agent_sessions.h"
#include "sessions/attach.h"
#include "sessions/context.h"
#include "sessions/registry.h"
#include "sessions/routes.h"
#include "vip/vipd_files.h"

namespace telvoro {

namespace {

class RunningHost final : public LocalHost {
public:
    explicit RunningHost(HostHandle handle) : handle_(std::move(handle)) {}

    void set_host_duty(std::string_view duty) override {
        if (auto parsed = host_duty_from_text(duty)) handle_.set_duty(*parsed);
    }

    void stop() override { handle_.stop_and_join(); }

    LocalHostStatus status() const override {
        const HostStatusView view = handle_.status();
        return {.port = view.port, .listening = view.listening, .clis_found = view.clis_found};
    }

private:
    HostHandle handle_;
};

class HostThreadStarter final : public LocalHostStarter {
public:
    Result<std::shared_ptr<LocalHost>> start(const HostStart& start) override {
        if (!start.context) return std::shared_ptr<LocalHost>();
        auto handle = start_host_thread(start.context, HostSettings{.home_dir = start.home});
        if (!handle) return std::unexpected(handle.error());
        return std::shared_ptr<LocalHost>(std::make_shared<RunningHost>(std::move(*handle)));
    }
};

// Sends session and run notices through the bridge's current session.
class BridgePushNotifier final : public PushNotifier {
public:
    explicit BridgePushNotifier(std::shared_ptr<BridgeCredentialsSlot> credentials)
        : push_(std::move(credentials)) {}
    void push(const std::string& session_id, const std::string& title, const std::string& kind) override {
        push_.notify_agent_session(session_id, title, kind);
    }

private:
    AgentSessionPush push_;
};

// The files of later rooms that hold a key, a credential or a secret, which
// the file routes refuse under any other name: the automations' secrets,
// Device Lumo's key, pending enrolment and config, and the virtual-IP
// daemon's session.
std::function<std::vector<std::filesystem::path>()> install_secret_files(const std::filesystem::path& automation_state,
                                                                        const InstallLayout& layout) {
    const std::filesystem::path lumo_state = devicelumo::resolve_state_dir(std::nullopt);
    const std::filesystem::path vipd_session = build_vipd_state_paths(layout.virtualip_dir).session;
    return [automation_state, lumo_state, vipd_session] {
        std::vector<std::filesystem::path> files = automation_secret_files(automation_state);
        for (std::filesystem::path& path : devicelumo::secret_state_files(lumo_state)) files.push_back(std::move(path));
        files.push_back(vipd_session);
        return files;
    };
}

// The readers of the AI tools' folders and the v1 projects judge what they
// show as the router's file routes judge a file: its paths never served and
// its secrets, read with the home owner's rights. Bound once the router's setup and the secret files are known.
void bind_shown_files(const ProcessContext& context, const RouterSetup& router) {
    const std::optional<AccountChecker>& file_host = router_file_host(router);
    context.host->shown_files = [home = context.host->home_dir,
                                 state_dir = file_host ? std::optional(file_host->state_dir) : std::nullopt,
                                 layout = router.layout, executable = router.executable,
                                 secrets = context.host->secret_files] {
        RouterNotServed not_served;
        if (state_dir) not_served = router_not_served_paths(home, *state_dir, layout ? &*layout : nullptr, executable);
        ShownFiles shown(describe_router_file_host(std::move(not_served), secrets));
        shown.act_as_owner_of(home);
        return shown;
    };
    context.sessions->readiness.shown_files = context.host->shown_files;
}

// The host loop's work on the registry: adopting holders, pruning old
// records, ending the apps' sessions when the host duty goes off.
void bind_session_ops(const ProcessContext& context) {
    const std::weak_ptr<SessionsContext> weak = context.sessions;
    // A pass under way ends with the host, whichever caller it runs for.
    context.sessions->registry.pass_stop = context.host->work_stop;
    HostSessionOps& ops = context.host->sessions;
    ops.reconcile_held_sessions = [weak] {
        if (const auto held = weak.lock()) reconcile_held_sessions(*held);
    };
    ops.prune_session_records = [weak](std::int64_t now) {
        if (const auto held = weak.lock()) prune_session_records(sessions_folder_of(*held), now);
    };
    ops.end_agent_held_sessions = [weak]() -> std::size_t {
        const auto held = weak.lock();
        return held ? end_agent_held_sessions(*held) : 0;
    };
}

// The session routes and the attach of the context's router. The host thread
// is remembered as each connection passes, so an attachment can post to it.
void bind_session_routes(RouterSetup& router, const ProcessContext& context) {
    const std::weak_ptr<SessionsContext> weak = context.sessions;
    router.neighbours.route_session_request = [weak](const SessionRouteCall& call, HostContext& host) -> JsonAnswer {
        const auto held = weak.lock();
        if (!held) return {404, Json{{"error", "no such endpoint"}}};
        JsonAnswer answer = route_session_request(host, *held, call);
        // Steps still to come keep the sessions context they work on.
        if (answer.more) answer.more = [held, more = std::move(answer.more)] { return more(); };
        return answer;
    };
    router.neighbours.attach_session = [weak](AttachCall call, std::shared_ptr<HostContext> host) {
        attach_session(std::move(call), host, weak.lock(), current_host_poster());
    };
}

// The automation API of the context's router.
void bind_automation_routes(RouterSetup& router, const ProcessContext& context) {
    router.neighbours.serve_automation_request = automation_request_handler(context.automation);
}

HostConnectionHandler remembering_host_thread(HostConnectionHandler route) {
    return [route = std::move(route)](std::shared_ptr<HostConnection> connection) {
        remember_host_thread(*connection);
        route(std::move(connection));
    };
}

// The process context the run loop's builder made last: the host context
// the run loop hands back is matched against its host part.
struct BuiltContext {
    std::mutex mutex;
    std::weak_ptr<HostContext> host;
    std::weak_ptr<SessionsContext> sessions;
    std::weak_ptr<AutomationContext> automation;
};

BuiltContext& built_context() {
    static BuiltContext built;
    return built;
}

std::shared_ptr<AutomationContext> automation_behind(const std::shared_ptr<HostContext>& context) {
    BuiltContext& built = built_context();
    std::lock_guard lock(built.mutex);
    return context && context == built.host.lock() ? built.automation.lock() : nullptr;
}

std::shared_ptr<SessionsContext> sessions_behind(const std::shared_ptr<HostContext>& context) {
    BuiltContext& built = built_context();
    std::lock_guard lock(built.mutex);
    return context && context == built.host.lock() ? built.sessions.lock() : nullptr;
}

class RunLoopHeldSessions final : public HeldSessions {
public:
    void remove_old_claude_shims(const std::filesystem::path& home) override { machost::remove_old_claude_shims(home); }
    std::size_t reconcile_held_sessions(const std::shared_ptr<HostContext>& context) override {
        const auto held = sessions_behind(context);
        // The start's pass: what the runs left at a restart look for is all there once it ends.
        return held ? telvoro::reconcile_held_sessions(*held, PassTurn::Wait) : 0;
    }
};

// Builds the process's one context; the run loop holds its host part.
class HostContextBuilder final : public Automation {
public:
    std::shared_ptr<HostContext> new_automation_context(const HostContextSettings& settings) override {
        // The automation state lives in the install's state folder, which the
        // file routes never serve; an earlier version kept it in the home.
        move_earlier_automation_state(settings.home, settings.state_dir);
        ProcessContextOptions options;
        options.home = settings.home;
        options.state_dir = settings.state_dir;
        options.hooks_dir = settings.hooks_dir;
        options.layout = settings.layout;
        options.push_notifier = std::make_shared<BridgePushNotifier>(agent_push_credentials());
        ProcessContext context =
            new_process_context(std::move(options), new_unattended_gate(settings.layout, settings.user_id));
        context.host->listener_port = settings.port;
        context.host->memory_backstop = std::make_shared<MemoryBackstop>();
        context.host->secret_files = install_secret_files(settings.state_dir, settings.layout);
        bind_session_ops(context);
        // Built with an install layout: the unattended agent's checker serves
        // the file and CLI routes; the other subsystems answer as absent.
        RouterSetup router;
        router.unattended = AccountChecker{settings.state_dir};
        router.layout = settings.layout;
        router.executable = platform::executable_path();
        bind_session_routes(router, context);
        bind_automation_routes(router, context);
        bind_shown_files(context, router);
        context.host->route = remembering_host_thread(new_host_router(std::move(router)));
        {
            BuiltContext& shared = built_context();
            std::lock_guard lock(shared.mutex);
            shared.host = context.host;
            shared.sessions = context.sessions;
            shared.automation = context.automation;
        }
        std::lock_guard lock(mutex_);
        built_ = context;
        return context.host;
    }
    void recover_automation_runs(const std::shared_ptr<HostContext>& context) override {
        if (const auto automation = built(context).automation) telvoro::recover_automation_runs(automation);
    }
    AgenticCounts agentic_counts(const std::shared_ptr<HostContext>& context) const override {
        const ProcessContext process = built(context);
        if (!process.automation) return {};
        return {.started_runs = started_run_count(process.automation->queue),
                .attached_callers = process.sessions->live_attachments.load()};
    }
    std::optional<std::filesystem::path> v1_projects_dir(const InstallLayout& layout) const override {
        auto root = v1_root_dir(layout);
        if (!root) return std::nullopt;
        return *root / "projects";
    }
    void stop_automation_threads(const std::shared_ptr<HostContext>& context) override {
        if (const auto automation = built(context).automation) automation->threads->stop_and_join();
    }

private:
    // The process context behind a host context this builder made; empty for
    // any other.
    ProcessContext built(const std::shared_ptr<HostContext>& context) const {
        std::lock_guard lock(mutex_);
        return context && context == built_.host ? built_ : ProcessContext{};
    }

    mutable std::mutex mutex_;
    ProcessContext built_;
};

}  // namespace

std::shared_ptr<BridgeCredentialsSlot> agent_push_credentials() {
    static const auto slot = std::make_shared<BridgeCredentialsSlot>();
    return slot;
}

std::size_t running_held_sessions() {
    std::shared_ptr<SessionsContext> held;
    {
        BuiltContext& built = built_context();
        std::lock_guard lock(built.mutex);
        held = built.sessions.lock();
    }
    return held ? count_running_sessions(held->registry) : 0;
}

std::shared_ptr<AutomationContext> automation_context_of(const std::shared_ptr<HostContext>& context) {
    return automation_behind(context);
}

std::unique_ptr<HeldSessions> new_held_sessions_binding() { return std::make_unique<RunLoopHeldSessions>(); }

std::unique_ptr<LocalHostStarter> new_host_thread_starter() { return std::make_unique<HostThreadStarter>(); }

std::unique_ptr<Automation> new_host_context_builder() { return std::make_unique<HostContextBuilder>(); }

void bind_desktop_admission(RouterSetup& setup, const std::shared_ptr<machost::DesktopHostState>& state) {
    setup.desktop = AccountChecker{state->support_dir};
    RouteNeighbours& ops = setup.neighbours;
    ops.handle_identity_call = [state](const IdentityCall& call, HostContext&) {
        return machost::handle_identity_call(call, *state);
    };
    ops.note_other_account_asked = [state] { state->another_account = true; };
    ops.check_agent_ticket = [state](const TicketCall& call, HostContext&) {
        return machost::check_agent_ticket(call, *state);
    };
}

std::shared_ptr<HostContext> new_desktop_host_context(const std::shared_ptr<machost::DesktopHostState>& state,
                                                      std::filesystem::path home, RouterSetup setup) {
    auto gate = machost::new_sign_in_gate(
        [state](std::string_view credential) -> Result<GateAnswer> { return machost::admit_listed_user(*state, credential); },
        state->clock);
    auto context = std::make_shared<HostContext>(std::move(gate));
    context->home_dir = std::move(home);
    context->memory_backstop = std::make_shared<MemoryBackstop>();
    bind_desktop_admission(setup, state);
    context->route = new_host_router(std::move(setup));
    return context;
}

std::shared_ptr<AutomationContext> new_desktop_automation_context(
    const std::shared_ptr<machost::DesktopHostState>& state, const std::filesystem::path& home,
    const std::filesystem::path& automation_dir, std::uint16_t port) {
    auto gate = machost::new_sign_in_gate(
        [state](std::string_view credential) -> Result<GateAnswer> { return machost::admit_listed_user(*state, credential); },
        state->clock);
    ProcessContextOptions options;
    options.home = home;
    options.state_dir = automation_dir;
    ProcessContext context = new_process_context(std::move(options), std::move(gate));
    context.host->listener_port = port;
    context.host->memory_backstop = std::make_shared<MemoryBackstop>();
    context.host->secret_files = [automation_dir] { return automation_secret_files(automation_dir); };
    bind_session_ops(context);
    RouterSetup router;
    router.executable = platform::executable_path();
    bind_session_routes(router, context);
    bind_automation_routes(router, context);
    bind_desktop_admission(router, state);
    bind_shown_files(context, router);
    router.neighbours.handle_desktop_route = [](const DesktopRouteCall& call, HostContext& host) {
        return machost::handle_desktop_route(call, host);
    };
    router.neighbours.move_to_trash = machost::move_to_trash;
    context.host->route = remembering_host_thread(new_host_router(std::move(router)));
    return context.automation;
}

}  // namespace telvoro
