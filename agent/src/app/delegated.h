#pragma once
// Small helpers of the entry around the commands that hand over to other
// parts of the agent: the home folder, the claude link folder and the app bundle.

#include <optional>
#include <string>
#include <string_view>

namespace telvoro {

// HOME, or "/" when it is unset or empty.
std::string home_or_root();

// The folder "bin" inside ".telvoro" of `home`: where the links named claude
// that lead to this program live.
std::string user_bin_dir(std::string_view home);

// The part of `path` up to and including "Telvoro Automation.app" or
// "Telvoro Ruzur Azad.app" when that name is followed by "/Contents/MacOS/".
std::optional<std::string> find_enclosing_app_bundle(std::string_view path);

// True when both paths can be canonicalised and lead to the same path.
bool same_canonical_path(std::string_view a, std::string_view b);

// The canonical form of `path`, or nothing when it cannot be resolved.
std::optional<std::string> canonical_path(std::string_view path);

}  // namespace telvoro
