/*
 * Stores what automations keep beside their definitions: one JSON file with the secrets of them
 * all, and one file per message in each automation's "messages" folder. A change to the secrets
 * reads the whole map, edits one automation's entry and writes everything back. Messages are
 * written under names that sort by time, walked oldest first, marked when a run takes them and
 * trimmed after each new one. The functions that change stored data for a caller hold `store_lock`
 * from first read to last write; as `std::mutex` is not recursive, the caller must not hold it
 * already.
 */
#include "automation/model/secrets.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <optional>

#include <fmt/format.h>

#include "automation/model/ids.h"
#include "automation/model/store.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/json.h"
#include "base/kept_first.h"
#include "core/atomic_write.h"
#include "core/log.h"

namespace telvoro {

namespace fs = std::filesystem;

namespace {

// Far above 100 secrets of 16 KiB for each of many automations.
constexpr std::size_t kMaxSecretsFileBytes = 64 * 1024 * 1024;

// Missing and Damaged both come with an empty map but must be told apart: a missing file may
// simply be created, while a damaged one still holds data that a write would destroy.
enum class SecretsFile { Missing, Good, Damaged };

struct SecretsRead {
    SecretsFile state = SecretsFile::Missing;
    SecretsMap map;
};

// All or nothing: one value of the wrong type rejects the whole file. Skipping it instead would
// lose it for good at the next write, which replaces the file with this map.
std::optional<SecretsMap> secrets_from_json(const Json& value) {
    if (!value.is_object()) return std::nullopt;
    SecretsMap map;
    for (const auto& [id, named] : value.items()) {
        if (!named.is_object()) return std::nullopt;
        auto& entry = map[id];
        for (const auto& [name, secret] : named.items()) {
            if (!secret.is_string()) return std::nullopt;
            entry[name] = secret.get<std::string>();
        }
    }
    return map;
}

SecretsRead read_secrets_file(const fs::path& state_dir) {
    const fs::path path = secrets_file_path(state_dir);
    struct stat info {};
    // No file yet is the normal start, not damage.
    if (::lstat(path.c_str(), &info) != 0 && errno == ENOENT) return {};
    SecretsRead damaged{SecretsFile::Damaged, {}};
    auto bytes = read_file(path, {.max_bytes = kMaxSecretsFileBytes});
    // The file can also vanish between the `lstat` and the read, which again counts as missing.
    // Every other read error counts as damage.
    if (!bytes) return bytes.error().sys_errno == ENOENT ? SecretsRead{} : damaged;
    auto parsed = parse_json(*bytes);
    if (!parsed) return damaged;
    auto map = secrets_from_json(*parsed);
    if (!map) return damaged;
    return {SecretsFile::Good, std::move(*map)};
}

Json secrets_to_json(const SecretsMap& secrets) {
    // Starts as an object so that an empty map is written as {}; a default `Json` is null, which
    // `secrets_from_json` refuses.
    Json out = Json::object();
    for (const auto& [id, named] : secrets) {
        // An automation without secrets gets no key in the file.
        if (named.empty()) continue;
        for (const auto& [name, value] : named) out[id][name] = value;
    }
    return out;
}

// The milliseconds are padded to 13 digits so that the byte order of the names is their order in
// time: 1700000000000 gives "m-1700000000000-" and four hex digits, and 5 gives "m-0000000000005-"
// and four more. Messages of the same millisecond sort by the random part.
std::string new_message_id(std::int64_t now_ms) {
    const auto bytes = random_bytes(2);
    return fmt::format("m-{:013}-{:02x}{:02x}", std::max<std::int64_t>(now_ms, 0), bytes[0], bytes[1]);
}

// A missing or null "consumedAt" means the message is still waiting.
bool is_consumed(const Json& message) {
    if (!message.is_object()) return false;
    const auto it = message.find("consumedAt");
    return it != message.end() && !it->is_null();
}

// Past the most kept, the oldest consumed messages go first, then the oldest
// of the rest. Counted first, then removed in two more walks, so no message
// is held beyond its turn.
void trim_messages(const fs::path& automations_dir, std::string_view id) {
    std::size_t total = 0;
    walk_automation_messages(automations_dir, id, [&total](const fs::path&, const Json&) {
        ++total;
        return true;
    });
    if (total <= kMaxMessagesPerAutomation) return;
    std::size_t excess = total - kMaxMessagesPerAutomation;
    // With an excess of 3 and 2 consumed messages, the first walk removes those 2 and the second
    // removes the oldest waiting one. Deleting during a walk skips nothing, since each page of
    // names starts after the last name seen, not at a position.
    for (const bool consumed : {true, false}) {
        walk_automation_messages(automations_dir, id, [&](const fs::path& file, const Json& message) {
            if (excess == 0) return false;
            if (is_consumed(message) != consumed) return true;
            std::error_code ignored;
            fs::remove(file, ignored);
            --excess;
            return true;
        });
    }
}

}  // namespace

fs::path secrets_file_path(const fs::path& state_dir) { return state_dir / "automation-secrets.json"; }

// A damaged file looks like an empty one here. Code that means to write the map back has to use
// `read_secrets_for_change` instead, or it would overwrite the damaged file.
SecretsMap read_automation_secrets(const fs::path& state_dir) { return read_secrets_file(state_dir).map; }

Status write_automation_secrets(const fs::path& state_dir, const SecretsMap& secrets) {
    return write_file_atomically(secrets_file_path(state_dir), to_wire_json(secrets_to_json(secrets)), true);
}

// Returns a map that may be written back. A damaged file is first renamed within its folder, and
// the change then starts from an empty map; if the rename fails, the change is refused and the
// file stays in place.
Result<SecretsMap> read_secrets_for_change(const fs::path& state_dir, std::int64_t now) {
    SecretsRead read = read_secrets_file(state_dir);
    if (read.state != SecretsFile::Damaged) return std::move(read.map);
    const fs::path path = secrets_file_path(state_dir);
    fs::path aside = path;
    // With `now` at 1700000000 the name becomes "automation-secrets.json.unreadable-1700000000".
    aside += fmt::format(".unreadable-{}", now);
    if (::rename(path.c_str(), aside.c_str()) != 0) {
        // Saved at once, because the logging below may change `errno`.
        const int err = errno;
        log_warn("automation: the secrets file {} cannot be read and cannot be moved aside: {}", path.string(),
                 io_error_words(err));
        return std::unexpected(Error{"the secrets file cannot be read and was left as it is", err});
    }
    log_warn("automation: the secrets file {} could not be read; moved aside to {}", path.string(), aside.string());
    return SecretsMap{};
}

// Merges the body into the automation's secrets: text sets a name, null or empty text removes it,
// and names the body leaves out keep their value. Returns the names that remain in ascending
// order, without their values.
std::expected<std::vector<std::string>, ApiError> put_automation_secrets(const fs::path& state_dir,
                                                                         std::mutex& store_lock,
                                                                         std::string_view automation_id,
                                                                         const Json& body, std::int64_t now) {
    if (!body.is_object()) return std::unexpected(bad_request("the body must be {\"NAME\": \"value\"}"));
    // Held from the read to the write; otherwise two changes could start from the same map and the
    // later write would undo the earlier one.
    const std::scoped_lock lock(store_lock);
    auto all = read_secrets_for_change(state_dir, now);
    if (!all) return std::unexpected(internal_error(fmt::format("secrets not saved: {}", all.error().message)));
    const std::string id(automation_id);
    // Works on a copy, and nothing is written before every entry has passed, so a refusal halfway
    // leaves the stored secrets as they were.
    std::map<std::string, std::string> named = (*all)[id];
    for (const auto& [name, value] : body.items()) {  // Json keeps its names in ascending byte order
        if (!is_valid_secret_name(name)) {
            return std::unexpected(bad_request(fmt::format("\"{}\" is not a usable secret name", name)));
        }
        if (!value.is_null() && !value.is_string()) {
            return std::unexpected(bad_request(fmt::format("{}: the value must be text", name)));
        }
        const std::string text = value.is_string() ? value.get<std::string>() : std::string();
        if (text.size() > kMaxSecretValueBytes || text.find('\0') != std::string::npos) {
            return std::unexpected(bad_request(fmt::format("{}: the value is too long", name)));
        }
        if (text.empty()) {
            named.erase(name);
        } else {
            named[name] = text;
        }
    }
    // Counted after the merge, so at the limit a body may still swap one secret for another.
    if (named.size() > kMaxSecretsPerAutomation) {
        return std::unexpected(bad_request(fmt::format("at most {} secrets", kMaxSecretsPerAutomation)));
    }
    std::vector<std::string> names;
    for (const auto& entry : named) names.push_back(entry.first);
    if (named.empty()) {
        all->erase(id);
    } else {
        (*all)[id] = std::move(named);
    }
    if (auto written = write_automation_secrets(state_dir, *all); !written) {
        return std::unexpected(
            internal_error(fmt::format("secrets not saved: {}", io_error_words(written.error().sys_errno))));
    }
    return names;
}

fs::path messages_dir(const fs::path& automations_dir, std::string_view automation_id) {
    return automations_dir / std::string(automation_id) / "messages";
}

std::expected<Json, ApiError> store_automation_message(const fs::path& automations_dir, std::mutex& store_lock,
                                                       std::string_view automation_id, const NewMessage& message,
                                                       std::int64_t now_ms) {
    const std::scoped_lock lock(store_lock);
    const fs::path folder = messages_dir(automations_dir, automation_id);
    // In a user's home the message is the owner's, and is written where the
    // owner could write it.
    if (auto made = make_store_folder(folder); !made) {
        return std::unexpected(internal_error(fmt::format("not saved: {}", io_error_words(made.error().sys_errno))));
    }
    const auto acting = act_in_store_folder(automations_dir);
    if (!acting) return std::unexpected(internal_error(fmt::format("not saved: {}", acting.error().message)));
    // Two messages in one millisecond differ by their random part; a drawn
    // id that is taken already is drawn again rather than overwritten.
    std::string id;
    std::error_code ec;
    // If `exists` itself fails it returns false, so an error ends the loop instead of repeating
    // it.
    do {
        id = new_message_id(now_ms);
    } while (fs::exists(folder / (id + ".json"), ec));
    Json stored{{"id", id},
                {"category", message.category},
                {"text", message.text},
                {"createdAt", message.created_at},
                {"createdBy", message.created_by},
                {"consumedAt", message.consumed_at},
                {"consumedBy", nullptr}};
    if (auto written = write_json_file(folder / (id + ".json"), stored); !written) {
        return std::unexpected(internal_error(fmt::format("not saved: {}", io_error_words(written.error().sys_errno))));
    }
    // Comes after the write, so the new message counts towards the limit.
    trim_messages(automations_dir, automation_id);
    return stored;
}

// Visits messages in ascending order of file name, so oldest first, until `visit` returns false.
// Names are fetched a page at a time and one message is read at a time, which bounds the memory
// used however full the folder is.
void walk_automation_messages(const fs::path& automations_dir, std::string_view automation_id,
                              const std::function<bool(const fs::path& file, const Json& message)>& visit) {
    constexpr std::size_t kNameWindow = 4096;
    const StoreReader reader(automations_dir);
    std::optional<std::string> last;
    while (true) {
        const auto names = automation_message_names(automations_dir, automation_id, last, kNameWindow);
        if (names.empty()) return;
        for (const std::string& name : names) {
            // Moved on before the read, so a file that cannot be read is passed over and not
            // listed again on the next page.
            last = name;
            const fs::path file = automation_message_path(automations_dir, automation_id, name);
            const auto message = reader.read(file);
            if (message && !visit(file, *message)) return;
        }
    }
}

// Takes files in whatever order the folder yields them, as one match settles the answer. A folder
// that is absent or cannot be listed gives false.
bool any_automation_message(const fs::path& automations_dir, std::string_view automation_id,
                            const std::function<bool(const Json& message)>& test) {
    const StoreReader reader(automations_dir);
    const auto acting = reader.act();
    if (!acting) return false;
    std::error_code ec;
    for (fs::directory_iterator it(messages_dir(automations_dir, automation_id), ec), end; !ec && it != end;
         it.increment(ec)) {
        if (!it->path().filename().string().ends_with(".json")) continue;
        const auto message = reader.read(it->path());
        if (message && test(*message)) return true;
    }
    return false;
}

std::vector<std::string> automation_message_names(const fs::path& automations_dir, std::string_view automation_id,
                                                  const std::optional<std::string>& after, std::size_t window) {
    // The smallest names past `after`, never more than the window.
    KeptFirst<std::string> names(window);
    // The owner's listing: a folder the owner could not list names nothing.
    const auto acting = act_in_store_folder(automations_dir);
    if (!acting) return {};
    std::error_code ec;
    for (fs::directory_iterator it(messages_dir(automations_dir, automation_id), ec), end; !ec && it != end;
         it.increment(ec)) {
        std::string name = it->path().filename().string();
        // `after` is itself left out, so passing the last name of one page yields the next page
        // without a repeat.
        if (!name.ends_with(".json") || (after && name <= *after)) continue;
        names.offer(std::move(name));
    }
    return names.take();
}

fs::path automation_message_path(const fs::path& automations_dir, std::string_view automation_id,
                                 std::string_view name) {
    return messages_dir(automations_dir, automation_id) / std::string(name);
}

// Takes up to `max` waiting messages of one category, oldest first, and marks each with the time
// and the run. The lock keeps two runs from taking the same message.
std::vector<Json> consume_messages(const fs::path& automations_dir, std::mutex& store_lock,
                                   std::string_view automation_id, std::string_view category, std::size_t max,
                                   std::string_view run_id, std::int64_t now) {
    const std::scoped_lock lock(store_lock);
    const std::string stamp = format_utc_time(now);
    std::vector<Json> consumed;
    const auto acting = act_in_store_folder(automations_dir);
    if (!acting) {
        log_warn("automation: messages of {} not taken: {}", automation_id, acting.error().message);
        return consumed;
    }
    walk_automation_messages(automations_dir, automation_id, [&](const fs::path& path, const Json& message) {
        // Needed for a `max` of 0, which must take nothing; otherwise the return at the end has
        // already stopped the walk.
        if (consumed.size() >= max) return false;
        if (!message.is_object() || is_consumed(message)) return true;
        const auto kind = message.find("category");
        if (kind == message.end() || *kind != Json(category)) return true;
        Json taken = message;
        taken["consumedAt"] = stamp;
        taken["consumedBy"] = std::string(run_id);
        // Handed to the run only once the mark is on disk; if the write fails, the message is left
        // out of the result and the walk goes on.
        if (write_json_file(path, taken)) consumed.push_back(std::move(taken));
        return consumed.size() < max;
    });
    return consumed;
}

}  // namespace telvoro
