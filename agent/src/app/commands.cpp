/*
 * Turns a command word into a call: a constant table pairs each word with a captureless lambda,
 * and run_command scans it and returns the handler's exit code. The lambdas bring handlers of
 * different shapes to one function pointer type, each passing on just the parts its handler takes:
 * the common options, the command's own arguments, the word itself or a fixed flag. The version
 * and help handlers are defined here too; they ignore their arguments and write to standard
 * output.
 */
#include "app/commands.h"

#include <array>
#include <cstdio>

#include <fmt/format.h>

#include "platform/platform.h"

namespace telvoro {

namespace {

using Handler = int (*)(std::string_view command, const CommandArguments& arguments);

// The table can be constexpr because an entry holds only a view and a plain function pointer. For
// the same reason a lambda in it must capture nothing, and a word must be text that lives as long
// as the program, such as a literal.
struct CommandEntry {
    std::string_view word;
    Handler run;
};

// Matched on the exact word; aliases have entries of their own.
constexpr auto kCommands = std::to_array<CommandEntry>({
    {"version", [](auto, const auto& a) { return version_command(a.common, a.own); }},
    {"--version", [](auto, const auto& a) { return version_command(a.common, a.own); }},
    {"-V", [](auto, const auto& a) { return version_command(a.common, a.own); }},
    {"run", [](auto, const auto& a) { return run_agent_command(a.common, false); }},
    {"service", [](auto, const auto& a) { return run_agent_command(a.common, true); }},
    {"devicelumo", [](auto, const auto& a) { return run_devicelumo_command(a.own); }},
    {"lumo-out-enable", [](auto c, const auto& a) { return lumo_out_command(c, a.common, a.own); }},
    {"lumo-out-disable", [](auto c, const auto& a) { return lumo_out_command(c, a.common, a.own); }},
    {"service-install",
     [](auto c, const auto& a) { return windows_service_command(c, a.common, a.own); }},
    {"service-uninstall",
     [](auto c, const auto& a) { return windows_service_command(c, a.common, a.own); }},
    {"host-switch", [](auto, const auto& a) { return host_switch_command(a.common, a.own); }},
    {"public-key", [](auto, const auto& a) { return public_key_command(a.common, a.own); }},
    {"automation-serve",
     [](auto, const auto& a) { return host_exit_code(automation_serve_command(a.common, a.own)); }},
    {"desktop-host",
     [](auto, const auto& a) { return host_exit_code(desktop_host_command(a.common, a.own)); }},
    {"status", [](auto, const auto& a) { return status_command(a.common, a.own); }},
    {"monitor", [](auto, const auto& a) { return monitor_command(a.common, a.own); }},
    {"fetch-vipd", [](auto, const auto& a) { return fetch_vipd_command(a.common, a.own); }},
    {"update-swap", [](auto, const auto& a) { return update_swap_command(a.common, a.own); }},
    {"verify", [](auto, const auto& a) { return verify_command(a.common, a.own); }},
    {"update-ready", [](auto, const auto& a) { return update_ready_command(a.common, a.own); }},
    {"report", [](auto, const auto& a) { return report_command(a.common, a.own); }},
    {"migrate", [](auto, const auto& a) { return migrate_command(a.common, a.own); }},
    {"help", [](auto, const auto& a) { return help_command(a.common, a.own); }},
    {"--help", [](auto, const auto& a) { return help_command(a.common, a.own); }},
    {"-h", [](auto, const auto& a) { return help_command(a.common, a.own); }},
});

}  // namespace

int version_command(const CommonOptions&, const ArgList&) {
    fmt::print(stdout, "telvoro-agent {} ({}-{})\n", kAgentVersion, platform::system_name(),
               platform::processor_name());
    return 0;
}

int help_command(const CommonOptions&, const ArgList&) {
    const std::string_view usage = usage_text();
    // Written by length, since a string_view need not end in a null byte.
    std::fwrite(usage.data(), 1, usage.size(), stdout);
    return 0;
}

// On POSIX systems only the low eight bits of an exit status reach the parent, so 256 would look
// like success. Here 255 stays 255, while 256 and -1 become 1.
int host_exit_code(int result) { return result >= 0 && result < 256 ? result : 1; }

// Passes the word on to the handler, which is how two entries can share one handler that still
// knows which was given.
std::optional<int> run_command(std::string_view command, const CommandArguments& arguments) {
    for (const CommandEntry& entry : kCommands) {
        if (entry.word == command) return entry.run(command, arguments);
    }
    // Kept apart from any exit code, so the caller can tell an unknown word from a command that
    // ran and failed.
    return std::nullopt;
}

}  // namespace telvoro
