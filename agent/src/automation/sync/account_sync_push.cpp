// The push phase: dirty definitions and tombstones sent in batches, each
// result written back into the sync state.
#include <map>
#include <set>
#include <vector>

#include "automation/sync/account_sync_phases.h"
#include "automation/context.h"
#include "base/json_text.h"
#include "automation/model/store.h"
#include "automation/sync/sync_state.h"
#include "base/json.h"
#include "core/log.h"

namespace telvoro {

namespace {

// Measured against the items and one byte after each; the "action" member and the text around the
// array come on top.
constexpr std::size_t kMaxPushBytes = 261632;  // 256 KiB less 512
constexpr std::size_t kMaxPushItems = 50;

struct PushItem {
    std::string id;
    bool deletion = false;
    // The revision the item was read at, compared after the answer to notice a change made during
    // the push.
    std::optional<std::int64_t> base_rev;
    Json item;
    std::size_t size = 0;
};

// Gives none when the id has no definition here, is not account-stored or holds an encrypted
// record, of which only a few members are readable. Members that describe the stored copy rather
// than the automation are taken out before sending.
std::optional<PushItem> definition_item(const AutomationContext& context, const std::string& id) {
    auto stored = load_automation(context.automations_dir, id);
    if (!stored || !stored->is_object() || text_member(*stored, "storage") != "backend" ||
        member_or_null(*stored, "encrypted") == Json(true)) {
        return std::nullopt;
    }
    PushItem push;
    push.id = id;
    push.base_rev = json_rev(member_or_null(*stored, "rev"));
    stored->erase("updatedBy");
    stored->erase("encrypted");
    stored->erase("enc");
    (*stored)["storage"] = "backend";
    push.item = Json{{"definition", std::move(*stored)}};
    return push;
}

// Step one of a push: what is due, in order; ids that cannot be pushed leave `dirty`.
std::vector<PushItem> collect_items(AutomationContext& context) {
    std::vector<PushItem> items;
    std::vector<std::string> dropped;
    SyncState state;
    {
        std::lock_guard lock(context.sync_lock);
        state = read_sync_state(context.sync_state_file);
    }
    for (const std::string& id : state.dirty) {
        // Ids that the account refused as plaintext are not sent again while they stay in
        // `plaintext`; they just leave `dirty` here.
        auto item = state.plaintext.contains(id) ? std::nullopt : definition_item(context, id);
        if (item) {
            items.push_back(std::move(*item));
        } else {
            dropped.push_back(id);
        }
    }
    if (!dropped.empty()) {
        update_sync_state(context, [&](SyncState& now) {
            for (const auto& id : dropped) now.dirty.erase(id);
        });
    }
    // Tombstones follow the definitions and need no file here, as the item is built from the id
    // and revision alone.
    for (const auto& [id, rev] : state.tombstones) {
        items.push_back(PushItem{.id = id,
                                 .deletion = true,
                                 .base_rev = rev,
                                 .item = Json{{"definition", {{"id", id}, {"rev", rev}, {"storage", "backend"}}},
                                              {"deleted", true}},
                                 .size = 0});
    }
    return items;
}

std::vector<std::vector<PushItem>> into_batches(AutomationContext& context, std::vector<PushItem> items) {
    std::vector<std::vector<PushItem>> batches;
    std::size_t running = 0;
    for (PushItem& item : items) {
        item.size = to_wire_json(item.item).size();
        // An item of 261632 bytes is refused and one of 261631 is accepted, because its separator
        // brings it to exactly the limit. So an accepted item fits an empty batch.
        if (item.size >= kMaxPushBytes) {
            update_sync_state(context, [&](SyncState& state) {
                // Leaving `dirty` stops the item from being measured and refused at every sync;
                // the error stays to explain it.
                state.dirty.erase(item.id);
                state.errors[item.id] = push_error_text("AUTOMATION-TOO-LARGE");
            });
            log_warn("automation: {} is larger than 256 KB - not pushed", item.id);
            continue;
        }
        // Two items of 150000 bytes make two batches, as 150001 + 150000 + 1 = 300002 exceeds the
        // limit; a 51st small item also opens a new one. The empty test comes first because back()
        // needs a batch.
        if (batches.empty() || batches.back().size() >= kMaxPushItems || running + item.size + 1 > kMaxPushBytes) {
            batches.emplace_back();
            running = 0;
        }
        running += item.size + 1;
        batches.back().push_back(std::move(item));
    }
    return batches;
}

// The pointer refers into `answer`; null means that the account said nothing about the id.
const Json* result_for(const Json& answer, const std::string& id) {
    const Json& results = member_or_null(answer, "results");
    if (!results.is_array()) return nullptr;
    for (const Json& result : results) {
        if (text_member(result, "id") == id) return &result;
    }
    return nullptr;
}

// `item` points into the batch, so outcomes must be used before the batch is gone.
struct ItemOutcome {
    const PushItem* item;
    bool ok;
    std::string code;
};

void note_outcome(const ItemOutcome& outcome, const Json& result, PushCounts& counts) {
    const std::string& id = outcome.item->id;
    // Tested before `ok`, so a conflict counts as one whatever `ok` says; a count above 0 makes
    // the following pull begin from the start.
    if (outcome.code == "AUTOMATION-CONFLICT") {
        ++counts.conflicts;
        log_info("automation: {} was changed in the account meanwhile (rev {}) - the account's copy is taken", id,
                 member_or_null(result, "rev").dump());
    } else if (outcome.ok) {
        ++counts.pushed;
    } else if (outcome.code == "AUTOMATION-PLAINTEXT") {
        log_info("automation: {} {}", id, push_error_text(outcome.code));
    } else {
        log_warn("automation: {} {}", id, push_error_text(outcome.code));
    }
}

void record_outcomes(AutomationContext& context, const std::vector<ItemOutcome>& outcomes) {
    // Read before the state lock: definitions are written under the store lock.
    std::map<std::string, std::optional<std::int64_t>> revs_now;
    std::set<std::string> missing_now;
    for (const ItemOutcome& outcome : outcomes) {
        if (outcome.item->deletion) continue;
        const auto stored = load_automation(context.automations_dir, outcome.item->id);
        if (!stored) {
            missing_now.insert(outcome.item->id);
        } else {
            revs_now[outcome.item->id] = json_rev(member_or_null(*stored, "rev"));
        }
    }
    update_sync_state(context, [&](SyncState& state) {
        // A definition sent at rev 4 leaves `dirty` if it is still at rev 4 or gone, whether
        // accepted or refused, and stays if an edit raised it to 5.
        for (const ItemOutcome& outcome : outcomes) {
            const PushItem& item = *outcome.item;
            if (item.deletion) {
                const auto tomb = state.tombstones.find(item.id);
                // Only the tombstone that was sent is removed; one that has a new revision by now
                // stays for the next push.
                if (tomb != state.tombstones.end() && tomb->second == item.base_rev) state.tombstones.erase(tomb);
            } else if (missing_now.contains(item.id) || revs_now[item.id] == item.base_rev) {
                // A change made during the push stays dirty.
                state.dirty.erase(item.id);
            }
            if (outcome.ok) {
                state.errors.erase(item.id);
                state.plaintext.erase(item.id);
            }
            // Leaves `dirty` even if the definition changed meanwhile, since collect_items would
            // not send it anyway.
            if (outcome.code == "AUTOMATION-PLAINTEXT" && !item.deletion) {
                state.plaintext.insert(item.id);
                state.dirty.erase(item.id);
            }
            if (!outcome.ok) state.errors[item.id] = push_error_text(outcome.code);
        }
    });
}

}  // namespace

Result<PushCounts> push_local_changes(AutomationContext& context) {
    PushCounts counts;
    for (const auto& batch : into_batches(context, collect_items(context))) {
        Json items = Json::array();
        for (const PushItem& item : batch) items.push_back(item.item);
        auto answer = send_account_action(context, "automation_push", Json{{"automations", std::move(items)}});
        // Batches already answered keep their recorded outcomes; the marks of this one and of
        // those after it stay for the next sync.
        if (!answer) return std::unexpected(answer.error());
        if (auto error = answer_error(*answer)) return fail(*error);
        std::vector<ItemOutcome> outcomes;
        for (const PushItem& item : batch) {
            const Json* result = result_for(*answer, item.id);
            if (result == nullptr) continue;  // left as it is for the next sync
            ItemOutcome outcome{&item, member_or_null(*result, "ok") == Json(true), text_member(*result, "error")};
            note_outcome(outcome, *result, counts);
            outcomes.push_back(std::move(outcome));
        }
        record_outcomes(context, outcomes);
    }
    return counts;
}

}  // namespace telvoro
