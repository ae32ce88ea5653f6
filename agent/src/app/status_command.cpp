// `status`: prints the status file the running agent keeps, as it is.

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <string_view>

#include "app/commands.h"
#include "core/layout.h"
#include "core/status_file.h"

namespace telvoro {

int status_command(const CommonOptions& options, const ArgList&) {
    const InstallLayout layout = resolve_layout(options);
    auto text = read_status_file(layout.state_dir);
    if (!text) {
        // Naming the folder makes a wrong --home or --state-dir easy to spot.
        fmt::print(stderr, "no status.json in {} ({}): the agent has not run for this install\n",
                   layout.state_dir.string(), io_error_words(text.error().sys_errno));
        return 1;
    }
    std::fwrite(text->data(), 1, text->size(), stdout);
    std::fflush(stdout);
    return 0;
}

}  // namespace telvoro
