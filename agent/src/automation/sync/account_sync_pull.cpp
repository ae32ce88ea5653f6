// The pull phase: the account's changes since the stored cursor, applied to
// the stored definitions unless the device holds something newer.
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "automation/sync/account_sync_phases.h"
#include "automation/context.h"
#include "automation/model/definition.h"
#include "automation/model/ids.h"
#include "base/json_text.h"
#include "automation/runs/run_ops.h"
#include "automation/model/secrets.h"
#include "automation/model/store.h"
#include "automation/sync/sync_state.h"
#include "core/atomic_write.h"
#include "core/log.h"

namespace telvoro {

namespace fs = std::filesystem;

namespace {

// Bounds one pull; the cursor is saved after each page, so a longer backlog goes on at the next
// sync.
constexpr int kMaxPages = 50;

// `item` refers into the page's answer, so a Pulled must not outlive that answer.
struct Pulled {
    std::string id;
    std::int64_t rev = 0;
    const Json& item;
};

// Clears the pending marks even when nothing is stored here, since the account's deletion settles
// them; the return value tells whether there was a stored definition to remove. An active run is
// cancelled before the files go.
bool apply_deletion(const std::shared_ptr<AutomationContext>& context, const Pulled& pulled, bool stored) {
    update_sync_state(*context, [&](SyncState& state) {
        state.tombstones.erase(pulled.id);
        state.dirty.erase(pulled.id);
        state.errors.erase(pulled.id);
    });
    if (!stored) return false;
    const std::int64_t now = context->host->clock->now_unix();
    if (const auto run = active_run_of(context->queue, pulled.id)) (void)cancel_run(context, pulled.id, *run);
    remove_automation_files(*context, pulled.id, false, now);  // its run files stay
    log_info("automation: {} deleted in the account - removed here", pulled.id);
    return true;
}

Json json_text_or_null(const Json& value) { return value.is_string() ? value : Json(nullptr); }

// The encrypted part is stored as received, next to the few readable members, and no definition
// check runs on it. The "encrypted" mark keeps definition_item from pushing this reduced record
// back as if it were the whole definition.
Json encrypted_record(const Pulled& pulled, const Json& updated_by) {
    const Json& definition = member_or_null(pulled.item, "definition");
    return Json{{"id", pulled.id},
                {"name", member_or_null(definition, "name")},
                {"enabled", member_or_null(definition, "enabled")},
                {"schedule", member_or_null(definition, "schedule")},
                {"storage", "backend"},
                {"rev", pulled.rev},
                {"enc", member_or_null(pulled.item, "enc")},
                {"encrypted", true},
                {"updatedAt", member_or_null(pulled.item, "updatedAt")},
                {"updatedBy", updated_by}};
}

// The plain record to store, or none when the definition check refused it.
std::optional<Json> plain_record(AutomationContext& context, const Pulled& pulled, const std::optional<Json>& stored,
                                 const Json& updated_by) {
    const Json& incoming = member_or_null(pulled.item, "definition");
    auto checked = parse_automation_definition(carry_over_settings(incoming, stored ? &*stored : nullptr),
                                               tool_choices(context));
    if (!checked) {
        const std::string text = fmt::format("not taken from the account: {}",
                                             checked.error().message.empty() ? "invalid definition"
                                                                             : checked.error().message);
        update_sync_state(context, [&](SyncState& state) { state.errors[pulled.id] = text; });
        log_warn("automation: {} {}", pulled.id, text);
        return std::nullopt;
    }
    Json record = std::move(*checked);
    const Json none;
    // The sender's text wins, then the text stored here, then null: with no "createdBy" sent and
    // "u1" stored, "u1" stays.
    for (const char* key : {"createdBy", "createdAt"}) {
        const Json& sent = member_or_null(incoming, key);
        record[key] = sent.is_string() ? sent : json_text_or_null(stored ? member_or_null(*stored, key) : none);
    }
    // Set after the check, so these members come from the sync and not from the definition the
    // account sent.
    record["id"] = pulled.id;
    record["storage"] = "backend";
    record["rev"] = pulled.rev;
    record["updatedAt"] = member_or_null(pulled.item, "updatedAt");
    record["updatedBy"] = updated_by;
    return record;
}

bool same_apart_from_revision(Json a, Json b) {
    for (Json* record : {&a, &b}) {
        for (const char* key : {"updatedBy", "updatedAt", "rev"}) record->erase(key);
    }
    return a == b;
}

// True when the item was written.
bool store_record(AutomationContext& context, const std::string& id, const Json& record) {
    std::lock_guard lock(context.store_lock);
    // In a user's home the definition is the owner's, as one made through the API.
    Status written = make_store_folder(context.automations_dir / id);
    if (written) {
        // `acting` lives to the end of the else branch, so the write happens while it is held.
        if (auto acting = act_in_store_folder(context.automations_dir); !acting) {
            written = std::unexpected(acting.error());
        } else {
            written = write_json_file(automation_file_path(context.automations_dir, id), record);
        }
    }
    if (!written) {
        log_warn("automation: {} from the account not saved: {}", id, written.error().message);
        return false;
    }
    return true;
}

// One pulled item; counts what it changed.
void apply_item(const std::shared_ptr<AutomationContext>& context, const Json& item, PullCounts& counts) {
    const std::string id = text_member(item, "id");
    // The id becomes part of a path below, so it is checked first; a bad one is skipped without
    // failing the page.
    if (!is_valid_automation_id(id)) return;
    const Pulled pulled{id, json_rev(member_or_null(item, "rev")).value_or(0), item};
    const auto stored = load_automation(context->automations_dir, id);
    // A definition that is not marked as account-stored is left alone, even when an account item
    // has the same id.
    if (stored && text_member(*stored, "storage") != "backend") return;
    const std::int64_t local_rev = stored ? json_rev(member_or_null(*stored, "rev")).value_or(0) : 0;
    SyncState state;
    {
        std::lock_guard lock(context->sync_lock);
        state = read_sync_state(context->sync_state_file);
    }
    // A waiting local change wins only when strictly newer: dirty at rev 6 holds off an account
    // rev 5, while rev 6 on both sides lets the account's item go on to the steps below.
    // Tombstones follow the same rule.
    if (state.dirty.contains(id) && local_rev > pulled.rev) return;
    if (const auto tomb = state.tombstones.find(id); tomb != state.tombstones.end() && tomb->second > pulled.rev) {
        return;
    }
    // Handled before the plain revision comparison, so a deletion at rev 5 also removes a local
    // copy at rev 6 that is not marked dirty.
    if (member_or_null(item, "deleted") == Json(true)) {
        if (apply_deletion(context, pulled, stored.has_value())) ++counts.deleted;
        return;
    }
    // The local copy is newer but nothing marks it for pushing: with local rev 7 and account rev 5
    // it becomes dirty, so that a later push picks it up.
    if (stored && local_rev > pulled.rev) {
        update_sync_state(*context, [&](SyncState& now) { now.dirty.insert(id); });
        return;
    }
    const Json& sent_by = member_or_null(item, "updatedBy");
    const Json updated_by =
        sent_by.is_string() ? sent_by : json_text_or_null(stored ? member_or_null(*stored, "updatedBy") : Json());
    const Json& enc = member_or_null(item, "enc");
    const auto record = enc.is_string() && !enc.get_ref<const std::string&>().empty()
                            ? std::optional(encrypted_record(pulled, updated_by))
                            : plain_record(*context, pulled, stored, updated_by);
    if (!record) return;
    // At equal revisions, a difference in "updatedAt" or "updatedBy" alone causes no write, which
    // keeps a repeated page from being counted again.
    if (stored && local_rev == pulled.rev && same_apart_from_revision(*stored, *record)) return;
    if (!store_record(*context, id, *record)) return;
    ++counts.applied;
    const std::string conflict = push_error_text("AUTOMATION-CONFLICT");
    update_sync_state(*context, [&](SyncState& now) {
        now.dirty.erase(id);
        now.tombstones.erase(id);
        // Taking the account's copy settles the conflict that the push noted, so that note goes;
        // errors with other text stay.
        if (const auto error = now.errors.find(id); error != now.errors.end() && error->second == conflict) {
            now.errors.erase(error);
        }
    });
}

}  // namespace

Result<PullCounts> pull_account_changes(const std::shared_ptr<AutomationContext>& context, bool from_start) {
    PullCounts counts;
    std::uint64_t since = 0;
    if (!from_start) {
        std::lock_guard lock(context->sync_lock);
        since = read_sync_state(context->sync_state_file).cursor;
    }
    for (int page = 0; page < kMaxPages; ++page) {
        auto answer = send_account_action(*context, "automation_sync", Json{{"since", since}});
        if (!answer) return std::unexpected(answer.error());
        if (auto error = answer_error(*answer)) return fail(*error);
        const Json& items = member_or_null(*answer, "automations");
        std::size_t seen = 0;
        if (items.is_array()) {
            for (const Json& item : items) apply_item(context, item, counts);
            seen = items.size();
        }
        const Json& cursor_value = member_or_null(*answer, "cursor");
        // The unsigned test comes first, as 9223372036854775808 would read as negative in the
        // signed one. A missing or negative cursor keeps `since`.
        const bool unsigned_cursor = cursor_value.is_number_unsigned() ||
                                     (cursor_value.is_number_integer() && cursor_value.get<std::int64_t>() >= 0);
        const std::uint64_t cursor = unsigned_cursor ? cursor_value.get<std::uint64_t>() : since;
        // Saved only after the page's items went through, so a stop in the middle asks for the
        // same page again.
        update_sync_state(*context, [&](SyncState& state) { state.cursor = cursor; });
        // A page that claims more but brings no items or no higher cursor ends the loop: `since`
        // 40 answered with cursor 40 stops here instead of asking forever.
        if (member_or_null(*answer, "more") != Json(true) || cursor <= since || seen == 0) break;
        since = cursor;
    }
    return counts;
}

}  // namespace telvoro
