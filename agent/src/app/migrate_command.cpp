#include "app/migrate_command.h"

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "app/report_command.h"
#include "service/actions.h"

namespace telvoro {

namespace {

bool has_arg(const std::vector<std::string>& args, std::string_view word) {
    return std::ranges::find(args, word) != args.end();
}

// The earlier agent's installer asks whether the roll-out admits this device:
// 0 open, 3 paused or no answer.
int migrate_check_command(const CommonOptions& options) {
    auto loaded = load_options_layout_and_config(options);
    if (!loaded) {
        fmt::print("paused status_unavailable: {}\n", loaded.error().message);
        return 3;
    }
    auto status = fetch_rollout_state(loaded->context);
    if (!status) {
        fmt::print("paused status_unavailable: {}\n", status.error().message);
        return 3;
    }
    if (const auto reason = rollout_gate_reason(*status)) {
        fmt::print("paused {}\n", *reason);
        return 3;
    }
    fmt::print("open {}\n", (*status)->channel);
    return 0;
}

}  // namespace

int migrate_command(const CommonOptions& options, const std::vector<std::string>& args) {
    if (has_arg(args, "--from-java")) {
        if (has_arg(args, "--check")) return migrate_check_command(options);
        if (has_arg(args, "--delete-self-ssh-key")) {
            fmt::print(stderr, "migrate: --delete-self-ssh-key is not available in this build yet\n");
            return 1;
        }
    }
    fmt::print(stderr,
               "migrate --from-java (--check | --delete-self-ssh-key [--authorized-keys <file>]...)\n");
    return 64;
}

}  // namespace telvoro
