#pragma once
// What the delegated commands do before they hand over: reading their options,
// the hold of a held session, the helper's token file, and the detached start
// of a session holder.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/command_line.h"
#include "app/commands.h"
#include "app/delegated_bindings.h"
#include "base/error.h"
#include "sessions/hold_spec.h"  // parse_hold_spec

namespace telvoro {

// The next argument as the value of `option`; fails with "<option> needs a
// value" when there is none or it is empty.
Result<std::string> next_nonempty_option_value(ArgIter& it, ArgIter end, std::string_view option);

// The options of `desktop-host`, left to right; a later value wins.
Result<DesktopHostSettings> parse_desktop_host_options(const ArgList& args);

struct AutomationServeOptions {
    std::string token_file;
    std::uint16_t port = 1179;
    std::optional<std::string> home;
    std::optional<std::string> state_dir;
};

// The options of `automation-serve`, left to right; the token file is required.
Result<AutomationServeOptions> parse_automation_serve_options(const ArgList& args);

// The helper's token (see machost::read_helper_token_file).
Result<std::string> read_helper_token_file(const std::filesystem::path& path);

// The account server of `automation-serve`: the Ruzur Azad in front of the
// service admits callers, so this one never does.
class RefusingAccountServer final : public AccountServer {
public:
    Result<std::string> account_of(std::string_view credential) override;
};

using SessionHolder = int (*)(const HoldSpec& hold, int ready_fd);

struct HolderStart {
    std::string answer;  // the line for standard output, without its "\n"
    int exit_code = 1;
    pid_t child = -1;    // the detached holder, when one was forked
};

// Forks a detached child (own session, standard descriptors on /dev/null,
// nothing inherited but the pipe) that runs `holder`, and relays the first
// line the holder writes: exit 0 when it carries "hid", else 1.
HolderStart start_detached_holder(const HoldSpec& hold, SessionHolder holder);

}  // namespace telvoro
