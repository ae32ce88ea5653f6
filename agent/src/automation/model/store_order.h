#pragma once
// The order in which the automations are listed, found without keeping their
// definitions: a walk keeps a short prefix of each sort key and its folder,
// and reads further into the keys only where prefixes tie.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace telvoro {

// Bytes of a sort key kept per automation while the list is ordered.
inline constexpr std::size_t kListKeyPrefixBytes = 64;
// What the keys of entries that tie over their prefixes hold at once while
// they are told apart.
inline constexpr std::size_t kListTieBytes = 4 * 1024 * 1024;

struct ListedAutomation {
    std::string folder;
    // What `keep` made of the definition, while their sizes fit its budget.
    std::optional<std::string> text;
};

// What a listing keeps of a definition it reads anyway, so that it need not
// read it again; none to keep nothing.
using KeepOfDefinition = std::function<std::optional<std::string>(const nlohmann::json& definition)>;

// The folders of the definitions that load, by lower-cased name, then by id,
// then as the folder lists them; cut short at `stop`.
std::vector<ListedAutomation> automation_folders_in_order(const std::filesystem::path& automations_dir,
                                                          const std::stop_token& stop = {},
                                                          const KeepOfDefinition& keep = {},
                                                          std::size_t keep_budget = 0);

// Each definition that loads, in that order, read when its turn comes and let
// go before the next is read: the walk holds the order's short keys and one
// definition, however many and large the definitions are. One gone meanwhile
// is passed over.
void each_automation_in_order(const std::filesystem::path& automations_dir,
                              const std::function<void(const nlohmann::json& definition)>& visit);

}  // namespace telvoro
