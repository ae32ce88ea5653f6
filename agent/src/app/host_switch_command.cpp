// `host-switch`: prints or sets the device's two host switches.

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "app/command_line.h"
#include "app/commands.h"
#include "base/files.h"
#include "base/json.h"
#include "core/layout.h"
#include "core/state_folder.h"
#include "host/compat/switches.h"
#include "platform/platform.h"

namespace telvoro {

namespace fs = std::filesystem;

namespace {


// The switch as given: true for "on", false for "off", nothing when absent.
Result<std::optional<bool>> parse_on_off(const std::optional<std::string>& value,
                                         std::string_view option) {
    // An absent option is a success holding an empty optional, while a wrong word is an error, so
    // callers test the Result first and the optional second. The match is exact: "ON" or "true" is
    // refused.
    if (!value) return std::optional<bool>();
    if (*value == "on") return std::optional<bool>(true);
    if (*value == "off") return std::optional<bool>(false);
    return fail(fmt::format("{} takes on or off", option));
}

std::string_view on_off(bool value) { return value ? "on" : "off"; }

// host.json through "host.json.tmp" beside it and a rename, so a reader sees
// the old switches or the new ones. A failed write may leave the temporary file.
Status save_switches(const fs::path& state_dir, const Switches& switches) {
    // Comes before anything is created or written, so a refused folder stays as it was. EPERM is
    // set because the command prints the words for `sys_errno`, not this message.
    if (const auto refused = state_folder_not_roots_alone(state_dir)) return std::unexpected(Error{*refused, EPERM});
    std::error_code ec;
    // A folder that already exists is no error here, so first and later saves take the same path.
    fs::create_directories(state_dir, ec);
    if (ec) return std::unexpected(Error::from_errno(ec.value()));

    const fs::path target = host_switches_path(state_dir);
    fs::path temp = target;
    // Only the last extension is replaced, so the temporary file stays in the target's own folder
    // and the rename does not cross file systems.
    temp.replace_extension("json.tmp");
    return replace_file_via_temp(target, temp, to_pretty_json(to_json(switches)), {.sync = platform::full_sync});
}

}  // namespace

int host_switch_command(const CommonOptions& options, const ArgList& args) {
    const InstallLayout layout = resolve_layout(options);
    // Only a note: the command goes on, so `--files on` alone prints the current switches and
    // returns 0.
    if (last_option_value(args, "--files")) {
        fmt::print(stderr, "host-switch: --files is gone - the files follow the device access alone\n");
    }
    const auto shell = parse_on_off(last_option_value(args, "--shell"), "--shell");
    if (!shell) {
        fmt::print(stderr, "host-switch: {}\n", shell.error().message);
        return kUsageError;
    }
    const auto members =
        parse_on_off(last_option_value(args, "--member-processes"), "--member-processes");
    if (!members) {
        fmt::print(stderr, "host-switch: {}\n", members.error().message);
        return kUsageError;
    }

    const Switches current = read_host_switches(layout.state_dir);
    // This tests whether the options were given, not their values: `--shell off` holds false yet
    // counts as given and goes on to the save.
    if (!*shell && !*members) {
        fmt::print("shell {} member-processes {}\n", on_off(current.shell),
                   on_off(current.member_processes));
        return 0;
    }
    // The file is replaced whole, so a switch not named keeps its current value: with shell on and
    // member-processes off, `--member-processes on` saves both as on.
    const Switches wanted{.shell = shell->value_or(current.shell),
                          .member_processes = members->value_or(current.member_processes)};
    if (auto saved = save_switches(layout.state_dir, wanted); !saved) {
        fmt::print(stderr, "host-switch: not saved ({}) - run as administrator\n",
                   io_error_words(saved.error().sys_errno));
        return 1;
    }
    fmt::print("shell {} member-processes {}\n", on_off(wanted.shell), on_off(wanted.member_processes));
    return 0;
}

}  // namespace telvoro
