#include "automation/model/store.h"

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "automation/model/ids.h"
#include "automation/model/trained.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/json.h"
#include "base/json_text.h"
#include "base/json_tree_cost.h"
#include "base/unicode_text.h"
#include "core/atomic_write.h"
#include "core/log.h"

namespace telvoro {

namespace fs = std::filesystem;

namespace {

std::string new_automation_id() {
    const auto bytes = random_bytes(3);
    return fmt::format("a-{:02x}{:02x}{:02x}", bytes[0], bytes[1], bytes[2]);
}

// The home `folder` lies in when it is in one of the store's folders
// (<home>/telvoro/automation/<folder>/...).
std::optional<fs::path> home_of_store_folder(const fs::path& folder) {
    const fs::path normal = folder.lexically_normal();
    for (fs::path level = normal; level.has_relative_path(); level = level.parent_path()) {
        const fs::path automation = level.parent_path();
        if (automation.filename() == "automation" && automation.parent_path().filename() == "telvoro") {
            return automation.parent_path().parent_path();
        }
    }
    return std::nullopt;
}

Result<std::optional<HomeOwner>> store_owner(const fs::path& folder) {
    const auto home = home_of_store_folder(folder);
    if (!home) return std::nullopt;
    auto owner = home_owner_of(home->string());
    // A home that is not there has no owner to act for.
    if (!owner && owner.error().sys_errno == ENOENT) return std::nullopt;
    return owner;
}

// A crafted file of 4 MiB (a million empty objects) would build a tree of a
// hundred megabytes for each reader: such a file is refused before any of it
// is built, as one past the size bound is.
bool fits_tree_bound(std::string_view text) {
    return !json_tree_cost(text, kMaxAutomationTreeBytes).over;
}

// Whether the text reads as a kept file, found without building its tree.
bool reads_as_kept_json(std::string_view text) {
    return json_tree_cost(text, kMaxAutomationTreeBytes).valid;
}

std::optional<Json> read_kept_json(const fs::path& path) {
    const auto bytes = read_file(path, {.max_bytes = kMaxAutomationFileBytes});
    if (!bytes || !fits_tree_bound(*bytes)) return std::nullopt;
    auto parsed = parse_json(*bytes);
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
}

// Inside a RunAsOwner the thread's file-system user differs from the process's.
bool acting_as_another_user() {
    const auto current = static_cast<uid_t>(::syscall(SYS_setfsuid, static_cast<uid_t>(-1)));
    return current != ::geteuid();
}

}  // namespace

StoreReader::StoreReader(const fs::path& folder) : owner_(store_owner(folder)) {}

Result<RunAsOwner> StoreReader::act() const {
    if (!owner_) return std::unexpected(owner_.error());
    return RunAsOwner::enter(*owner_);
}

std::optional<Json> StoreReader::read(const fs::path& path) const {
    const auto acting = act();
    if (!acting) return std::nullopt;
    return read_kept_json(path);
}

Result<RunAsOwner> act_in_store_folder(const fs::path& folder) {
    const auto owner = store_owner(folder);
    if (!owner) return std::unexpected(owner.error());
    return RunAsOwner::enter(*owner);
}

Status make_store_folder(const fs::path& folder, bool exclusive) {
    const auto owner = store_owner(folder);
    if (!owner) return std::unexpected(owner.error());
    return make_owner_folders(*owner, folder, exclusive);
}

fs::path automation_file_path(const fs::path& automations_dir, std::string_view id) {
    return automations_dir / std::string(id) / "automation.json";
}

std::optional<Json> read_automation_json(const fs::path& path) {
    if (acting_as_another_user()) return read_kept_json(path);
    return StoreReader(path).read(path);
}

std::optional<Json> load_automation(const fs::path& automations_dir, std::string_view id) {
    if (!is_valid_automation_id(id)) return std::nullopt;
    return read_automation_json(automation_file_path(automations_dir, id));
}

bool automation_loads(const fs::path& automations_dir, std::string_view id) {
    if (!is_valid_automation_id(id)) return false;
    const fs::path path = automation_file_path(automations_dir, id);
    const auto acting = act_in_store_folder(path);
    if (!acting) return false;
    const auto bytes = read_file(path, {.max_bytes = kMaxAutomationFileBytes});
    return bytes && reads_as_kept_json(*bytes);
}

std::size_t kept_json_answer_memory(const fs::path& path) {
    std::error_code ec;
    std::size_t size = kMaxAutomationFileBytes;
    if (const auto acting = act_in_store_folder(path)) {
        const auto found = fs::file_size(path, ec);
        if (!ec) size = std::min<std::size_t>(found, kMaxAutomationFileBytes);
    }
    // The text, the tree it builds (a small text of many small values builds
    // a tree many times its size, up to the bound) and the answer's text.
    constexpr std::size_t kSlack = 64 * 1024;
    return std::min(size * 16, kMaxAutomationTreeBytes) + 2 * size + kSlack;
}

std::vector<Json> list_automations(const fs::path& automations_dir) {
    struct Entry {
        std::string key;
        std::string id;
        Json record;
    };
    // One look-up of the owner for the walk; the names are listed as the owner too.
    const auto acting = act_in_store_folder(automations_dir);
    std::vector<Entry> entries;
    std::error_code ec;
    for (fs::directory_iterator it(automations_dir, ec), end; !ec && it != end; it.increment(ec)) {
        auto record = load_automation(automations_dir, it->path().filename().string());
        if (!record) continue;
        entries.push_back({unicode_lower(text_member(*record, "name")), text_member(*record, "id"), std::move(*record)});
    }
    std::ranges::stable_sort(entries, [](const Entry& a, const Entry& b) {
        return a.key != b.key ? a.key < b.key : a.id < b.id;
    });
    std::vector<Json> records;
    records.reserve(entries.size());
    for (Entry& entry : entries) records.push_back(std::move(entry.record));
    return records;
}

std::expected<Json, ApiError> create_automation(const fs::path& automations_dir, std::mutex& store_lock,
                                                Json definition, std::string_view account, std::int64_t now) {
    const std::scoped_lock lock(store_lock);
    const auto not_saved = [](int err) {
        return std::unexpected(internal_error(fmt::format("not saved: {}", io_error_words(err))));
    };
    const auto not_made = [](const Error& error) {
        return std::unexpected(internal_error(fmt::format("not saved: {}", error_words(error))));
    };
    // The folder is claimed by creating it, so two processes sharing the
    // folder cannot both take the same id.
    std::string id;
    for (;;) {
        id = new_automation_id();
        const auto made = make_store_folder(automations_dir / id, true);
        if (made) break;
        if (made.error().sys_errno != EEXIST) return not_made(made.error());
    }
    const std::string stamp = format_utc_time(now);
    definition["id"] = id;
    definition["createdBy"] = std::string(account);
    definition["createdAt"] = stamp;
    definition["updatedAt"] = stamp;
    definition["rev"] = 1;
    if (auto made = make_store_folder(automations_dir / id / "work"); !made) return not_made(made.error());
    const auto acting = act_in_store_folder(automations_dir);
    if (!acting) return not_made(acting.error());
    if (auto written = write_json_file(automation_file_path(automations_dir, id), definition); !written) {
        return not_saved(written.error().sys_errno);
    }
    return definition;
}

Json with_derived_fields(const fs::path& automations_dir, Json record) {
    if (!record.is_object()) return record;
    const std::string id = text_member(record, "id");
    if (!is_valid_automation_id(id)) return record;
    record["execution"] = execution_info(record, automations_dir / id / "output");
    record["promptHint"] = prompt_hint(record);
    return record;
}

void put_derived_fields(const fs::path& automations_dir, const Json& record, Json& into) {
    const std::string id = record.is_object() ? text_member(record, "id") : std::string();
    if (!is_valid_automation_id(id)) {
        into["execution"] = nullptr;
        into["promptHint"] = nullptr;
        return;
    }
    into["execution"] = execution_info(record, automations_dir / id / "output");
    into["promptHint"] = prompt_hint(record);
}

Status remove_path_if_exists(const fs::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        if (errno == ENOENT) return {};
        return std::unexpected(Error::from_errno(errno));
    }
    std::error_code ec;
    // remove_all does not follow a link: the link itself goes.
    if (S_ISDIR(info.st_mode)) {
        fs::remove_all(path, ec);
    } else {
        fs::remove(path, ec);
    }
    if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(Error::from_errno(ec.value()));
    return {};
}

}  // namespace telvoro
