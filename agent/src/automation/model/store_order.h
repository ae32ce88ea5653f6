#pragma once
// The order in which the automations are listed, found without keeping their
// definitions: a walk keeps a short prefix of each sort key and its folder,
// and reads further into the keys only where prefixes tie.

#include <cstddef>
#include <filesystem>
#include <stop_token>
#include <string>
#include <vector>

namespace telvoro {

// Bytes of a sort key kept per automation while the list is ordered.
inline constexpr std::size_t kListKeyPrefixBytes = 64;

// The folders of the definitions that load, by lower-cased name, then by id,
// then as the folder lists them; cut short at `stop`.
std::vector<std::string> automation_folders_in_order(const std::filesystem::path& automations_dir,
                                                     const std::stop_token& stop = {});

}  // namespace telvoro
