// The least implementation of automation: no context, so nothing held to
// adopt and no runs to recover; `automation-serve` says that this build does
// not carry the service.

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
