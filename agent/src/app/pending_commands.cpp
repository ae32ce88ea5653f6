// The least implementation of the commands whose subsystems are not in this
// build yet: each says so and fails. Each is replaced on its own when its
// subsystem arrives.

#include <cstdio>
#include <string_view>

#include <fmt/format.h>

#include "app/commands.h"

namespace telvoro {

namespace {

int not_available_yet(std::string_view command) {
    fmt::print(stderr, "telvoro-agent: {} is not available in this build yet\n", command);
    return 1;
}

}  // namespace

int status_command(const CommonOptions&, const ArgList&) { return not_available_yet("status"); }

int monitor_command(const CommonOptions&, const ArgList&) { return not_available_yet("monitor"); }

int run_agent_command(const CommonOptions&, bool as_service) {
    return not_available_yet(as_service ? "service" : "run");
}

int fetch_vipd_command(const CommonOptions&, const ArgList&) {
    return not_available_yet("fetch-vipd");
}

int update_swap_command(const CommonOptions&, const ArgList&) {
    return not_available_yet("update-swap");
}

int verify_command(const CommonOptions&, const ArgList&) { return not_available_yet("verify"); }

int update_ready_command(const CommonOptions&, const ArgList&) {
    return not_available_yet("update-ready");
}

int host_switch_command(const CommonOptions&, const ArgList&) {
    return not_available_yet("host-switch");
}

int public_key_command(const CommonOptions&, const ArgList&) {
    return not_available_yet("public-key");
}

int windows_service_command(std::string_view command, const CommonOptions&, const ArgList&) {
    return not_available_yet(command);
}

int lumo_out_command(std::string_view command, const CommonOptions&, const ArgList&) {
    return not_available_yet(command);
}

int automation_serve_command(const CommonOptions&, const ArgList&) {
    return not_available_yet("automation-serve");
}

int desktop_host_command(const CommonOptions&, const ArgList&) {
    return not_available_yet("desktop-host");
}

int session_hold_command(const ArgList&) { return not_available_yet("session-hold"); }

int run_sessions_console(const ArgList&) { return not_available_yet("sessions"); }

int run_devicelumo_command(const ArgList&) { return not_available_yet("devicelumo"); }

int run_desktop_host(const DesktopHostSettings&) { return not_available_yet("desktop-host"); }

}  // namespace telvoro
