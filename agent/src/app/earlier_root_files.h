#pragma once
// At start, what an older root agent made in the agent's own folders of a
// home that belongs to another user goes to that user, so editing,
// messages, deleting and the framework's update work as on a fresh install.
// Only what the user could already read goes: a name in the home proves
// nothing, as the user may have renamed any root folder into one of these.

#include <filesystem>
#include <vector>

#include "platform/home_handover.h"

namespace telvoro {

// The agent's folders in a home, relative to it.
inline constexpr const char* kAgentHomeFolders[] = {"telvoro/automation", "telvoro/node", ".telvoro/sessions",
                                                    ".telvoro/bin", "telvoro/agent-hooks"};

// The folders the agent makes owner-only in a home, each with the names it
// makes in it.
std::vector<platform::OwnerOnlyFolder> agent_owner_only_folders();

// Nothing when the process is not root or root owns the home. The install's
// identity folder `identity_dir`, when it lies in the home, and its key and
// id files are never handed, wherever the walk meets them.
void hand_over_earlier_root_files(const std::filesystem::path& home, const std::filesystem::path& identity_dir);

}  // namespace telvoro
