// The held sessions as the entry hands over to them: the holder and the
// sessions console.

#include "app/delegated_bindings.h"

#include "sessions/console.h"

#include <unistd.h>

#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "app/commands.h"
#include "app/delegated.h"
#include "base/files.h"
#include "sessions/holder.h"
#include "sessions/records.h"

namespace telvoro {

int run_session_holder(const HoldSpec& hold, int ready_fd) {
    const HolderSettings settings{.home = home_or_root(), .fallback_socket_dir = fallback_socket_dir(), .stop = {}};
    return hold_session(hold, settings, [ready_fd](std::string_view line) {
        // A starter that stopped reading does not stop the holder.
        (void)write_all(ready_fd, std::string(line) + "\n");
        ::close(ready_fd);
    });
}

int run_sessions_console(const ArgList& args) {
    const std::string home = home_or_root();
    return run_sessions_console(std::span<const std::string>(args), ConsoleSettings{.sessions_dir = sessions_dir(home), .home = home});
}

}  // namespace telvoro
