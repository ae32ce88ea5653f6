#pragma once
// Two small stores beside the definitions: an automation's named secrets (one
// owner-only file in the automation state folder; values never leave through
// the API) and the messages users leave for an automation (one JSON file each
// in its "messages" folder).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "automation/api/api_error.h"
#include "base/error.h"

namespace telvoro {

// automation id -> secret name -> value
using SecretsMap = std::map<std::string, std::map<std::string, std::string>>;

inline constexpr std::size_t kMaxSecretsPerAutomation = 100;
inline constexpr std::size_t kMaxSecretValueBytes = 16384;
inline constexpr std::size_t kMaxMessagesPerAutomation = 200;

std::filesystem::path secrets_file_path(const std::filesystem::path& state_dir);

// The whole map; empty when the file is missing, unreadable or not of the right shape.
SecretsMap read_automation_secrets(const std::filesystem::path& state_dir);

// Writes the whole map, compact, owner-only, replacing the file whole.
// Call with the store lock held.
Status write_automation_secrets(const std::filesystem::path& state_dir, const SecretsMap& secrets);

// The secrets map for a change under the store lock. A file that is present
// but cannot be read as secrets is moved aside (and logged) rather than
// overwritten, so no other automation's secrets are lost; a file that cannot
// be moved aside refuses the change.
Result<SecretsMap> read_secrets_for_change(const std::filesystem::path& state_dir, std::int64_t now);

// Sets (text) or removes (null or "") the named secrets of one automation;
// gives its secret names afterwards, ascending. Holds `store_lock` throughout.
std::expected<std::vector<std::string>, ApiError> put_automation_secrets(const std::filesystem::path& state_dir,
                                                                         std::mutex& store_lock,
                                                                         std::string_view automation_id,
                                                                         const nlohmann::json& body, std::int64_t now);

// --- messages ---

std::filesystem::path messages_dir(const std::filesystem::path& automations_dir, std::string_view automation_id);

struct NewMessage {
    std::string category;  // "process" or "optimize"
    std::string text;
    std::string created_at;
    std::string created_by;
    nlohmann::json consumed_at = nullptr;  // non-null marks the message consumed already
};

// Stores one message, then keeps at most 200 (consumed ones go first, oldest
// first). `now_ms` names the message. Holds `store_lock` throughout.
std::expected<nlohmann::json, ApiError> store_automation_message(const std::filesystem::path& automations_dir,
                                                                 std::mutex& store_lock,
                                                                 std::string_view automation_id,
                                                                 const NewMessage& message, std::int64_t now_ms);

// Each message of the automation that reads, in name order (the order of
// creation), until `visit` says stop. A window of names is held at a time,
// and one message: a folder of any size, planted or not, costs no more.
void walk_automation_messages(
    const std::filesystem::path& automations_dir, std::string_view automation_id,
    const std::function<bool(const std::filesystem::path& file, const nlohmann::json& message)>& visit);
// Whether a message of the automation that reads passes `test`, looked for in
// the folder's own order: one pass, however many messages it holds.
bool any_automation_message(const std::filesystem::path& automations_dir, std::string_view automation_id,
                            const std::function<bool(const nlohmann::json& message)>& test);
// The names of the automation's message files in name order, after `after`
// (from the first when none), at most `window` of them: a folder of any size
// costs a window of names, read anew for each.
std::vector<std::string> automation_message_names(const std::filesystem::path& automations_dir,
                                                  std::string_view automation_id,
                                                  const std::optional<std::string>& after, std::size_t window);
// The path of one of them.
std::filesystem::path automation_message_path(const std::filesystem::path& automations_dir,
                                              std::string_view automation_id, std::string_view name);


// Marks up to `max` unconsumed messages of the category consumed by the run,
// oldest first; gives those it could rewrite. Holds `store_lock` throughout.
std::vector<nlohmann::json> consume_messages(const std::filesystem::path& automations_dir, std::mutex& store_lock,
                                             std::string_view automation_id, std::string_view category,
                                             std::size_t max, std::string_view run_id, std::int64_t now);

}  // namespace telvoro
