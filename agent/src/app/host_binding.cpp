#include "app/host_binding.h"

#include <utility>

#include "host/host_context.h"
#include "host/host_thread.h"
#include "host/router.h"
#include "machost/admission.h"
#include "platform/platform.h"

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

class HostContextBuilder final : public Automation {
public:
    std::shared_ptr<HostContext> new_automation_context(const HostContextSettings& settings) override {
        auto context = new_unattended_host_context(settings.layout, settings.home, settings.user_id);
        // Built with an install layout: the unattended agent's checker serves
        // the file and CLI routes; the other subsystems answer as absent.
        RouterSetup router;
        router.unattended = AccountChecker{settings.state_dir};
        router.layout = settings.layout;
        router.executable = platform::executable_path();
        context->route = new_host_router(std::move(router));
        return context;
    }
    void recover_automation_runs(const std::shared_ptr<HostContext>&) override {}
    AgenticCounts agentic_counts(const std::shared_ptr<HostContext>&) const override { return {}; }
    std::optional<std::filesystem::path> v1_projects_dir(const InstallLayout&) const override {
        return std::nullopt;
    }
};

}  // namespace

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
    auto gate = machost::new_sign_in_gate([state](std::string_view credential) -> Result<GateAnswer> {
        return machost::admit_listed_user(*state, credential);
    });
    auto context = std::make_shared<HostContext>(std::move(gate));
    context->home_dir = std::move(home);
    bind_desktop_admission(setup, state);
    context->route = new_host_router(std::move(setup));
    return context;
}

}  // namespace telvoro
