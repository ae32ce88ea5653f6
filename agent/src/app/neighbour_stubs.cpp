// The least implementation of the subsystems the delegated commands hand over
// to. Each operation that would run a subsystem says that this build does not
// carry it and fails; each is replaced when its subsystem arrives.

#include "app/neighbour_stubs.h"

#include <cstdio>

#include <fmt/format.h>

#include "app/commands.h"

namespace telvoro {

namespace {

int not_carried(std::string_view what) {
    fmt::print(stderr, "telvoro-agent: this build does not carry {}\n", what);
    return 1;
}

}  // namespace

int run_session_holder(const HoldSpec&, int) { return not_carried("the session holder"); }

int run_sessions_console(const ArgList&) { return not_carried("the held sessions console"); }

int run_devicelumo_command(const ArgList&) { return not_carried("Device Lumo"); }

int run_desktop_host(const DesktopHostSettings&) { return not_carried("the Mac agent host"); }

// No automation in this build: no context, so nothing held to adopt and no
// runs to recover.
std::shared_ptr<AutomationContext> new_automation_context(const AutomationServeSettings&,
                                                          std::shared_ptr<AccountServer>) {
    return nullptr;
}

std::size_t reconcile_held_sessions(const std::shared_ptr<AutomationContext>&) { return 0; }

void recover_automation_runs(const std::shared_ptr<AutomationContext>&) {}

int run_automation_serve(boost::asio::io_context&, const std::shared_ptr<AutomationContext>&,
                         const std::filesystem::path&, std::uint16_t) {
    return not_carried("the automation service");
}

}  // namespace telvoro
