#pragma once
// Whether only root can change where a root agent keeps its state: the files
// written there (status, the journal, the update's plan) are root's, so no
// other account may be able to rename a folder on the way or put a link in
// its place.

#include <filesystem>
#include <optional>
#include <string>

#include "base/error.h"

namespace telvoro {

// Why another account could change the state folder's place, for a root
// process; none when only root can (and always none for any other process).
// Levels that do not exist yet are fine when root alone could make them.
std::optional<std::string> state_folder_not_roots_alone(const std::filesystem::path& state_dir);

// The same check for any process, for tests that cannot run as root.
std::optional<std::string> folder_not_roots_alone(const std::filesystem::path& folder);

// Makes the state folder with its parents. A root agent's is root's alone
// (0700): what it keeps there may come from a home, and no other account may
// read it; one of root's an older version left open to others is closed,
// with a log line. Any other process's keeps the mode it has or is made with.
Status make_state_folder(const std::filesystem::path& state_dir);
// The same, as root or not as the caller says.
Status make_state_folder(const std::filesystem::path& state_dir, bool as_root);

}  // namespace telvoro
