/*
 * Reads and writes the sync state as JSON and records in it which automations the account has yet
 * to hear about. Every mark goes through update_sync_state, which reads the file, applies the
 * change and writes the file back under sync_lock; the sync is woken only after that lock is
 * released. Both readers share read_fields but treat a damaged file differently: one shows an
 * empty state, the other first moves the file aside. The marks keep an id from being both dirty
 * and a tombstone, so it is due either for a push or for a removal.
 */
#include "automation/sync/sync_state.h"

#include <cstdio>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "automation/sync/account_sync.h"
#include "automation/context.h"
#include "base/json_text.h"
#include "automation/model/store.h"
#include "base/json.h"
#include "core/atomic_write.h"
#include "core/log.h"

namespace telvoro {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> text_or_null(const Json& value) {
    if (value.is_string()) return value.get<std::string>();
    return std::nullopt;
}

// On false, out may already hold the items before the bad one; both readers then discard the whole
// state.
bool read_text_set(const Json& value, std::set<std::string>& out) {
    if (!value.is_array()) return false;
    for (const Json& item : value) {
        if (!item.is_string()) return false;
        out.insert(item.get<std::string>());
    }
    return true;
}

// Every field read; false when one has the wrong type.
bool read_fields(const Json& file, SyncState& state) {
    if (!file.is_object()) return false;
    // Missing keys keep their defaults and unknown keys are passed over. Since write_sync_state
    // writes only the known ones, an unknown key is gone after the next change.
    for (const auto& [key, value] : file.items()) {
        if (key == "cursor") {
            // A non-negative number is accepted whether it is held as signed or unsigned; -1 and
            // 1.5 are refused, so the conversion below cannot wrap.
            if (!value.is_number_unsigned() && !(value.is_number_integer() && value.get<std::int64_t>() >= 0)) {
                return false;
            }
            state.cursor = value.get<std::uint64_t>();
        } else if (key == "lastSyncAt" || key == "lastError") {
            if (!value.is_string() && !value.is_null()) return false;
            (key == "lastSyncAt" ? state.last_sync_at : state.last_error) = text_or_null(value);
        } else if (key == "dirty" || key == "plaintext") {
            if (!read_text_set(value, key == "dirty" ? state.dirty : state.plaintext)) return false;
        } else if (key == "tombstones") {
            if (!value.is_object()) return false;
            for (const auto& [id, rev] : value.items()) {
                if (!rev.is_number_integer()) return false;
                state.tombstones[id] = rev.get<std::int64_t>();
            }
        } else if (key == "errors") {
            if (!value.is_object()) return false;
            for (const auto& [id, text] : value.items()) {
                if (!text.is_string()) return false;
                state.errors[id] = text.get<std::string>();
            }
        } else if (key == "reports") {
            if (!value.is_array()) return false;
            for (const Json& pair : value) {
                // Each report must be exactly two strings, such as ["a", "r1"]. Array order is
                // kept, which keeps the queue oldest first.
                if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string()) return false;
                state.reports.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
            }
        }
    }
    return true;
}

// A failed write is only logged, so callers go on as if the change had been kept.
void save(const AutomationContext& context, const SyncState& state) {
    if (auto written = write_sync_state(context.sync_state_file, state); !written) {
        log_warn("automation: backend sync state not saved: {}", written.error().message);
    }
}

// A null definition, as for an automation that had no previous one, is not backend-stored.
bool backend_stored(const Json* definition) {
    return definition != nullptr && text_member(*definition, "storage") == "backend";
}

}  // namespace

SyncState read_sync_state(const fs::path& file) {
    SyncState state;
    const auto json = read_automation_json(file);
    // Returns a new state and not the one at hand, which may be half filled when a later field was
    // wrong.
    if (!json || !read_fields(*json, state)) return SyncState{};
    return state;
}

Result<SyncState> read_sync_state_for_change(const fs::path& file, std::int64_t now) {
    std::error_code ec;
    // Looks at the entry itself and not at what a link leads to, so a dangling link counts as
    // present and is not taken for a first start.
    if (!fs::exists(fs::symlink_status(file, ec))) return SyncState{};
    SyncState state;
    const auto json = read_automation_json(file);
    if (json && read_fields(*json, state)) return state;
    fs::path aside = file;
    // The suffix is added to the full name, so the file stays in its folder: with now 1700,
    // "state.json" becomes "state.json.unreadable-1700".
    aside += fmt::format(".unreadable-{}", now);
    if (std::rename(file.c_str(), aside.c_str()) != 0) {
        // Copied at once, because the calls made for logging may change errno.
        const int err = errno;
        log_warn("automation: the backend sync state {} cannot be read and cannot be moved aside: {}", file.string(),
                 io_error_words(err));
        return std::unexpected(Error{"the backend sync state cannot be read and was left as it is", err});
    }
    log_warn("automation: the backend sync state {} could not be read; moved aside to {}", file.string(),
             aside.string());
    // The caller starts from nothing: cursor 0, no marks and no pending reports.
    return SyncState{};
}

void update_sync_state(AutomationContext& context, const std::function<void(SyncState&)>& change) {
    // Held from the read to the write, so two changes cannot start from the same old state and
    // lose one another. The change runs under this lock and should stay short.
    std::lock_guard lock(context.sync_lock);
    auto state = read_sync_state_for_change(context.sync_state_file, context.host->clock->now_unix());
    // When the read is refused the change does not run at all, and the file stays as it is.
    if (!state) {
        log_warn("automation: backend sync state not saved: {}", state.error().message);
        return;
    }
    change(*state);
    save(context, *state);
}

// Key names and value types must match read_fields: one field of a type it refuses makes the next
// read reject the whole file.
Status write_sync_state(const fs::path& file, const SyncState& state) {
    OrderedJson out = OrderedJson::object();
    out["cursor"] = state.cursor;
    out["lastSyncAt"] = state.last_sync_at ? OrderedJson(*state.last_sync_at) : OrderedJson(nullptr);
    out["lastError"] = state.last_error ? OrderedJson(*state.last_error) : OrderedJson(nullptr);
    out["dirty"] = state.dirty;
    OrderedJson tombstones = OrderedJson::object();
    for (const auto& [id, rev] : state.tombstones) tombstones[id] = rev;
    out["tombstones"] = std::move(tombstones);
    OrderedJson errors = OrderedJson::object();
    for (const auto& [id, text] : state.errors) errors[id] = text;
    out["errors"] = std::move(errors);
    OrderedJson reports = OrderedJson::array();
    for (const auto& [automation, run] : state.reports) reports.push_back(OrderedJson::array({automation, run}));
    out["reports"] = std::move(reports);
    out["plaintext"] = state.plaintext;
    return write_json_file(file, out);
}

void wake_automation_sync(AutomationContext& context) {
    // Set before the wake, so a sync that starts right away already finds the request.
    context.sync_wake.store(true);
    wake_known_sync(context);
}

void mark_changed_for_sync(AutomationContext& context, const Json* previous, const Json& next) {
    const auto id_it = next.is_object() ? next.find("id") : next.end();
    // Without a text id there is no key to mark, so nothing is changed and the sync is not woken.
    if (!next.is_object() || id_it == next.end() || !id_it->is_string()) return;
    const bool now_backend = backend_stored(&next);
    // A definition that was on the device before and still is does not concern the account.
    if (!now_backend && !backend_stored(previous)) return;
    const std::string id = id_it->get<std::string>();
    update_sync_state(context, [&](SyncState& state) {
        if (now_backend) {
            // The automation is in the account's care again, so an earlier removal mark must not
            // stay beside the push.
            state.tombstones.erase(id);
            // An id in plaintext is not made due for a push, and its error text stays.
            if (!state.plaintext.contains(id)) {
                state.dirty.insert(id);
                state.errors.erase(id);
            }
        } else {
            state.dirty.erase(id);
            state.plaintext.erase(id);
            const auto rev = next.find("rev");
            // Rev 7 leaves a tombstone of 7; a missing or non-integer rev leaves 0.
            state.tombstones[id] = rev != next.end() && rev->is_number_integer() ? rev->get<std::int64_t>() : 0;
            state.errors.erase(id);
        }
    });
    wake_automation_sync(context);
}

// Does not check the storage itself, so the caller must call it only for backend-stored
// automations. A tombstone already there takes the new rev.
void mark_deleted_for_sync(AutomationContext& context, const std::string& id, std::int64_t rev) {
    update_sync_state(context, [&](SyncState& state) {
        state.dirty.erase(id);
        state.plaintext.erase(id);
        state.errors.erase(id);
        state.tombstones[id] = rev;
    });
    wake_automation_sync(context);
}

}  // namespace telvoro
