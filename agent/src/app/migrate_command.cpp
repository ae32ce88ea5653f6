#include "app/migrate_command.h"

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "app/report_command.h"
#include "app/ssh_keys.h"
#include "base/json.h"
#include "core/layout.h"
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

// The files named after each "--authorized-keys", in order.
std::vector<std::string> authorized_keys_arguments(const std::vector<std::string>& args) {
    std::vector<std::string> files;
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] == "--authorized-keys") files.push_back(args[i + 1]);
    }
    return files;
}

// Removes the earlier agent's own SSH key pair and the authorized_keys lines
// that admit it, then prints what it did as one JSON line.
int delete_self_ssh_key_command(const CommonOptions& options, const std::vector<std::string>& args) {
    const InstallLayout layout = resolve_layout(options);
    auto cleanup = delete_self_ssh_key(layout.identity_dir / "sshcerts", authorized_keys_arguments(args));
    if (!cleanup) {
        fmt::print(stderr, "delete-self-ssh-key: {}\n", cleanup.error().message);
        return 1;
    }
    fmt::print("{}\n", to_wire_json(to_json(*cleanup)));
    return 0;
}

}  // namespace

int migrate_command(const CommonOptions& options, const std::vector<std::string>& args) {
    if (has_arg(args, "--from-java")) {
        if (has_arg(args, "--check")) return migrate_check_command(options);
        if (has_arg(args, "--delete-self-ssh-key")) return delete_self_ssh_key_command(options, args);
    }
    fmt::print(stderr,
               "migrate --from-java (--check | --delete-self-ssh-key [--authorized-keys <file>]...)\n");
    return 64;
}

}  // namespace telvoro
