#pragma once
// The Mac host's own routes beside the shared host API: the state of the
// app's self-update, the choice of an AI tool's executable, a one-shot
// headless call of an AI tool, and file deletion into the user's Trash.

#include <atomic>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "host/routes/route_neighbours.h"

namespace telvoro::machost {

// The version the Mac host reports as its own.
inline constexpr std::string_view kHostVersion = "1.2.54";

// Raised when the host ends, so that a headless call still running is
// killed rather than holding the end up.
std::atomic<bool>& desktop_host_ending();

// GET /agent/host/update, POST /agent/cli/choice and /agent/cli/run.
// `desktop`: the Mac host's state is attached to the context.
JsonAnswer handle_desktop_route(const DesktopRouteCall& call, HostContext& context, bool desktop = true);

Json build_host_update_answer(const std::filesystem::path& support_dir);
// "stable", "owner" or "canary"; "stable" for anything else.
std::string read_automation_channel(const std::filesystem::path& support_dir);

// Sets (or with an empty executable clears) one tool's choice.
Status handle_cli_choice(const std::filesystem::path& folder, std::string_view tool, std::string_view executable);
// An owner-only file written through a temporary file and a rename.
Status write_cli_choices(const std::filesystem::path& path, std::string_view text);

// Moves an admitted path of the home folder to the home's ".Trash".
FileAnswer move_to_trash(const TrashCall& call);

}  // namespace telvoro::machost
