// Definitions: list, create, import, read, update, delete and export.
#include <climits>
#include <mutex>

#include <fmt/format.h>

#include "automation/api/api_routes.h"
#include "automation/context.h"
#include "base/json_text.h"
#include "automation/runs/run_files.h"
#include "automation/runs/run_ops.h"
#include "automation/runs/run_record.h"
#include "automation/runs/scheduler.h"
#include "automation/model/secrets.h"
#include "automation/model/store.h"
#include "automation/model/store_order.h"
#include "base/stop_flag.h"
#include "host/answer_body.h"
#include "automation/sync/sync_state.h"
#include "base/text.h"
#include "core/atomic_write.h"
#include "core/log.h"

namespace telvoro {

namespace {

namespace fs = std::filesystem;

// The export route writes this value as "format" and the import route accepts no other, so a
// changed value turns away exports written with the old one.
constexpr std::string_view kExportFormat = "telvoro-automation/1";
// Counts the entries looked at, not the messages stored: of 250 entries, those at index 200 to 249
// are ignored even when earlier ones were skipped.
constexpr std::size_t kMaxImportedMessages = 200;
// Summaries kept from the walk that orders a listing, so that most
// definitions are read once.
constexpr std::size_t kKeptSummaryBytes = 4 * 1024 * 1024;
// A listing holds one definition's text and tree, and its summary's tree, at
// a time, beside the summaries kept and the keys that tie.
constexpr std::size_t kAutomationListMemory =
    kMaxAutomationFileBytes + 2 * kMaxAutomationTreeBytes + kKeptSummaryBytes + kListTieBytes;

// A missing member, a null member and a value that is not an object all come back as null, so
// callers can compare the result without checking the shape first. The member is returned as a
// copy.
Json member_or_null(const Json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    return it == object.end() ? Json(nullptr) : *it;
}

// A JSON integer that fits a signed 64-bit number.
std::optional<std::int64_t> rev_of(const Json& value) {
    // 3.0 and "3" give none, as only JSON integers count.
    if (!value.is_number_integer()) return std::nullopt;
    // The JSON library keeps large positive integers as unsigned; without this test
    // 9223372036854775808 would come out of the conversion below as a negative revision.
    if (value.is_number_unsigned() && value.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
        return std::nullopt;
    }
    return value.get<std::int64_t>();
}

// Three members are picked out of the newest run's record, so the rest of the record does not stay
// in the summary. The result is null when there is no part to give.
Json last_run_summary(const AutomationContext& context, const std::string& id) {
    return newest_run_part(context.runs_dir, id, [](const Json& run) {
               return Json{{"runId", member_or_null(run, "runId")},
                           {"status", member_or_null(run, "status")},
                           {"endedAt", member_or_null(run, "endedAt")}};
           }).value_or(nullptr);
}

// Null covers every case without a coming run: scheduling is off, the automation is not enabled,
// its schedule does not parse, or next_run_time finds nothing. The caller passes the zone cache in
// so that one listing shares it across its definitions.
Json next_run_at(const Json& automation, bool scheduling, ZoneCache& zones, std::int64_t now) {
    // Only the boolean true enables; a missing member, 1 or "true" does not.
    if (!scheduling || member_or_null(automation, "enabled") != Json(true)) return nullptr;
    const auto schedule = parse_schedule(member_or_null(automation, "schedule"));
    if (!schedule) return nullptr;
    const auto next = next_run_time(*schedule, zones.resolve(schedule->timezone), now);
    return next ? Json(format_utc_time(*next)) : Json(nullptr);
}

// Builds one row of the listing from the definition, its newest run and the sync state the caller
// read beforehand. It writes nothing to disk and puts optional members in only when they apply.
Json summary_of(const AutomationContext& context, const Json& automation, const SyncState& sync, bool scheduling,
                ZoneCache& zones, std::int64_t now) {
    const std::string id = text_member(automation, "id");
    // Storage other than "backend", a missing value included, is shown as "device".
    const bool backend = text_member(automation, "storage") == "backend";
    Json out{{"id", member_or_null(automation, "id")},
             {"name", member_or_null(automation, "name")},
             {"enabled", member_or_null(automation, "enabled")},
             {"cli", member_or_null(automation, "cli")},
             {"runStyle", member_or_null(automation, "runStyle")},
             {"schedule", member_or_null(automation, "schedule")},
             {"lastRun", last_run_summary(context, id)},
             {"nextRunAt", next_run_at(automation, scheduling, zones, now)},
             {"storage", backend ? "backend" : "device"}};
    put_derived_fields(context.automations_dir, automation, out);
    // Set after the derived fields, so these values stand whatever was put under the same names
    // before.
    if (member_or_null(automation, "encrypted") == Json(true)) {
        out["encrypted"] = true;
        out["runnable"] = false;
        out["note"] = "encrypted - not runnable on the device";
    }
    // A sync error is shown for either kind of storage, while a pending change is shown only for a
    // definition stored in the backend.
    if (const auto error = sync.errors.find(id); error != sync.errors.end()) out["syncError"] = error->second;
    if (backend && sync.dirty.contains(id)) out["syncPending"] = true;
    return out;
}

// Removes the definition, its secrets and (with purge) its runs: 404 when
// there was no definition, 500 when its folder could not be removed.
std::optional<ApiError> delete_automation(AutomationContext& context, const std::string& id, bool purge,
                                          std::int64_t now) {
    // The route has loaded the definition once already; this second look answers 404 if it went
    // away in between.
    if (!load_automation(context.automations_dir, id)) return not_found("automation");
    if (auto removed = remove_automation_files(context, id, purge, now); !removed) {
        return internal_error(fmt::format("not deleted: {}", io_error_words(removed.error().sys_errno)));
    }
    return std::nullopt;
}

// Adds the messages of an export to a definition that is already stored. An unusable entry is
// skipped rather than reported, and a failed store is ignored, so the import still succeeds with
// fewer messages.
void import_messages(const ApiCall& call, const std::string& id, const Json& messages) {
    if (!messages.is_array()) return;
    AutomationContext& context = *call.context;
    const std::size_t count = std::min(messages.size(), kMaxImportedMessages);
    for (std::size_t i = 0; i < count; ++i) {
        const Json& entry = messages[i];
        const std::string category = text_member(entry, "category");
        if (category != "process" && category != "optimize") continue;
        const auto text = entry.find("text");
        if (text == entry.end() || !text->is_string()) continue;
        const std::string& body = text->get_ref<const std::string&>();
        // The same limits as for a message sent on its own: whitespace alone is skipped, 65536
        // bytes are accepted and 65537 are not. The size is in bytes, not characters.
        if (trim(body).empty() || body.size() > kMaxMessageTextBytes) continue;
        const auto created = entry.find("createdAt");
        // The creation time and consumed mark come from the export, but the author becomes the
        // importing account. A creation time that is not a string is replaced by the time of this
        // call.
        NewMessage message{.category = category,
                           .text = body,
                           .created_at = created != entry.end() && created->is_string() ? created->get<std::string>()
                                                                                        : format_utc_time(call.now),
                           .created_by = call.request.account,
                           .consumed_at = member_or_null(entry, "consumedAt")};
        // The index keeps the stored order that of the export.
        (void)store_automation_message(context.automations_dir, context.store_lock, id, message,
                                       message_name_ms());
    }
}

// The shared last step of create and import; the definition must have passed check_definition.
// Both routes test for status 201 before they go on, since a refusal carries an error body instead
// of a definition.
JsonAnswer created(const ApiCall& call, Json definition) {
    AutomationContext& context = *call.context;
    definition["updatedBy"] = call.request.account;
    auto stored = create_automation(context.automations_dir, context.store_lock, std::move(definition),
                                    call.request.account, call.now);
    if (!stored) return error_answer(stored.error());
    log_info("automation: {} created by {}", text_member(*stored, "id"), caller_shown(call));
    return JsonAnswer{201, std::move(*stored)};
}

}  // namespace

JsonAnswer list_automations_route(const ApiCall& call) {
    // Definitions of up to 4 MiB each: the order is found keeping a short
    // key of each, then the list is written a summary at a time, each
    // definition read again when its turn comes.
    const AutomationContext& context = *call.context;
    // Sync state, scheduling and the time are taken once here and shared by the lambdas below, so
    // all rows, in both makings of the body, are built from the same values.
    auto sync = std::make_shared<const SyncState>(read_sync_state(context.sync_state_file));
    const bool scheduling = framework_ready(context) && scheduler_enabled(context.state_dir);
    // The optional tells "not looked up yet" from "looked up and empty", so an empty store is not
    // walked a second time. It sits behind a shared pointer because the body lambda must fill it
    // for its next call.
    auto listed = std::make_shared<std::optional<std::vector<ListedAutomation>>>();
    JsonAnswer answer;
    answer.memory = kAutomationListMemory;
    // Runs after this route has returned, so it captures the shared context and plain values, not
    // the call, which only refers to its request.
    answer.pieces = [context = call.context, sync, scheduling, now = call.now, listed,
                     stop = call.context->host->work_stop.get_token()] {
        auto zones = std::make_shared<ZoneCache>();
        const auto summary = [context, sync, scheduling, now, zones](const Json& automation) {
            return to_wire_json(summary_of(*context, automation, *sync, scheduling, *zones, now));
        };
        // Found once for both makings of the body, so both list the same
        // ones; the summaries made meanwhile are kept while they are small.
        if (!*listed) {
            *listed = automation_folders_in_order(context->automations_dir, stop, summary, kKeptSummaryBytes);
        }
        // Each making of the body gets its own position and starts again at the first entry, while
        // the list itself is shared.
        auto next = std::make_shared<std::size_t>(0);
        return json_list_pieces(
            R"({"automations":[)",
            [context, listed, next, summary, stop]() -> std::optional<std::string> {
                // Loops because a definition may be gone or unreadable by its turn; such an entry
                // is passed over. Ended work stops the rows early, the same way as the end of the
                // list.
                while (*next < (*listed)->size() && !work_ended(stop)) {
                    const ListedAutomation& entry = (**listed)[(*next)++];
                    // Summaries that fitted in the kept bytes are used as they are; the others are
                    // rebuilt from the file.
                    if (entry.text) return *entry.text;
                    const auto automation = load_automation(context->automations_dir, entry.folder);
                    if (automation) return summary(*automation);
                }
                return std::nullopt;
            },
            "]}");
    };
    return answer;
}

// Checks, stores, marks for sync and only then adds the derived fields, so these reach the answer
// but neither the stored file nor the sync mark.
JsonAnswer create_automation_route(const ApiCall& call) {
    auto definition = check_definition(*call.context, call.request.body, call.request.access);
    if (!definition) return error_answer(definition.error());
    JsonAnswer answer = created(call, std::move(*definition));
    if (answer.status != 201) return answer;
    // The null pointer says that there was no earlier definition.
    mark_changed_for_sync(*call.context, nullptr, answer.body);
    answer.body = with_derived_fields(call.context->automations_dir, std::move(answer.body));
    return answer;
}

// The embedded definition goes through the same check as a newly created one, with the caller's
// access. It is stored as a new automation, and the messages follow under its id.
JsonAnswer import_automation_route(const ApiCall& call) {
    const Json& body = call.request.body;
    if (member_or_null(body, "format") != Json(kExportFormat)) {
        return error_answer(bad_request(fmt::format("not an export (format must be {})", kExportFormat)));
    }
    auto definition = check_definition(*call.context, member_or_null(body, "automation"), call.request.access);
    if (!definition) return error_answer(definition.error());
    JsonAnswer answer = created(call, std::move(*definition));
    if (answer.status != 201) return answer;
    // Needs the id of the stored definition, so it cannot run earlier. An export without a message
    // array simply adds none.
    import_messages(call, text_member(answer.body, "id"), member_or_null(body, "messages"));
    mark_changed_for_sync(*call.context, nullptr, answer.body);
    return answer;
}

// An unknown id is answered with 200 and a null body, unlike the export route, which answers 404.
JsonAnswer read_automation_route(const ApiCall& call) {
    // A definition of up to 4 MiB: read and answered in its caller's memory turn.
    const fs::path dir = call.context->automations_dir;
    JsonAnswer answer;
    answer.memory = kept_json_answer_memory(automation_file_path(dir, call.id()));
    answer.more = [dir, id = call.id()]() -> std::optional<JsonAnswer> {
        const auto stored = load_automation(dir, id);
        return JsonAnswer{200, stored ? with_derived_fields(dir, *stored) : Json(nullptr)};
    };
    return answer;
}

// Saves only if the caller has seen the latest revision. Checking the new definition happens
// before the lock; the stored one is then read again under it, and that second reading decides on
// 404, conflict and the kept members.
JsonAnswer update_automation_route(const ApiCall& call) {
    AutomationContext& context = *call.context;
    const std::string& id = call.id();
    // May be empty: a missing definition is not refused here but under the lock, so an invalid
    // body is reported first.
    const auto previous = load_automation(context.automations_dir, id);
    if (previous && member_or_null(*previous, "encrypted") == Json(true)) {
        return error_answer(ApiError{409, "AUTOMATION-ENCRYPTED",
                                     "this automation is encrypted with the company key in the Telvoro account - "
                                     "change it in the Telvoro app"});
    }
    auto definition = check_definition(
        context, carry_over_settings(call.request.body, previous ? &*previous : nullptr), call.request.access);
    if (!definition) return error_answer(definition.error());
    (*definition)["updatedBy"] = call.request.account;
    {
        // Held from the reading to the write, so two saves from the same revision cannot both
        // pass: if both send 7, the first stores 8 and the second then finds 8 and gets 409.
        std::lock_guard lock(context.store_lock);
        const auto stored = load_automation(context.automations_dir, id);
        if (!stored) return error_answer(not_found("automation"));
        const auto sent = rev_of(member_or_null(call.request.body, "rev"));
        if (!sent) return error_answer(bad_request("rev is required"));
        // A stored definition without a usable revision counts as 0, so the caller has to send 0
        // to change it.
        const std::int64_t current = rev_of(member_or_null(*stored, "rev")).value_or(0);
        if (*sent != current) {
            Json body = error_body("AUTOMATION-CONFLICT", "this automation was changed meanwhile - reload it and save again");
            body["rev"] = current;
            return JsonAnswer{409, std::move(body)};
        }
        Json& next = *definition;
        // Identity and origin come from the path and the stored definition, so a request cannot
        // change them.
        next["id"] = id;
        next["createdBy"] = member_or_null(*stored, "createdBy");
        next["createdAt"] = member_or_null(*stored, "createdAt");
        next["updatedAt"] = format_utc_time(call.now);
        // The highest revision stays where it is rather than wrapping around.
        next["rev"] = *sent == INT64_MAX ? *sent : *sent + 1;
        const auto acting = act_in_store_folder(context.automations_dir);
        if (!acting) return error_answer(internal_error(fmt::format("not saved: {}", error_words(acting.error()))));
        // A failed write returns from here, before the change is marked for sync.
        if (auto written = write_json_file(automation_file_path(context.automations_dir, id), next); !written) {
            return error_answer(
                internal_error(fmt::format("not saved: {}", io_error_words(written.error().sys_errno))));
        }
    }
    // Reached only after a successful write and outside the lock's block. The definition is passed
    // on before the derived fields join it for the answer.
    mark_changed_for_sync(context, previous ? &*previous : nullptr, *definition);
    return JsonAnswer{200, with_derived_fields(context.automations_dir, std::move(*definition))};
}

// An active run is refused before anything is looked up or removed.
JsonAnswer delete_automation_route(const ApiCall& call) {
    AutomationContext& context = *call.context;
    const std::string& id = call.id();
    if (active_run_of(context.queue, id)) {
        return error_answer(ApiError{409, "AUTOMATION-RUNNING", "this automation is running - cancel the run first"});
    }
    const auto purge_it = call.request.query.find("purge");
    // Other values, such as "yes" or "TRUE", count as no purge.
    const bool purge = purge_it != call.request.query.end() && (purge_it->second == "1" || purge_it->second == "true");
    // Loaded before the removal because its storage and revision are still needed once the files
    // are gone.
    const auto deleted = load_automation(context.automations_dir, id);
    if (!deleted) return error_answer(not_found("automation"));
    if (auto refused = delete_automation(context, id, purge, call.now)) return error_answer(*refused);
    log_info("automation: {} deleted by {}", id, caller_shown(call));
    if (text_member(*deleted, "storage") == "backend") {
        const std::int64_t rev = rev_of(member_or_null(*deleted, "rev")).value_or(0);
        // The deletion counts as one more revision: a definition at 7 is marked deleted at 8. The
        // largest value stays, as adding to it would overflow.
        mark_deleted_for_sync(context, id, rev == INT64_MAX ? rev : rev + 1);
    }
    return JsonAnswer{200, Json{{"ok", true}}};
}

JsonAnswer export_automation_route(const ApiCall& call) {
    // The definition and every message, written a message at a time in its
    // caller's memory turn: a folder of thousands of messages is never held
    // whole. The members are in the order a whole object writes them.
    const fs::path dir = call.context->automations_dir;
    JsonAnswer answer;
    // The two amounts are added because the definition's text stays in the head while the messages
    // are walked.
    answer.memory = kept_json_answer_memory(automation_file_path(dir, call.id())) + message_list_memory();
    // Works in two stages: the definition is loaded first, while a 404 can still be answered, and
    // only then is the body given as pieces.
    answer.more = [dir, id = call.id(), stop = call.context->host->work_stop.get_token()]() -> std::optional<JsonAnswer> {
        auto stored = load_automation(dir, id);
        if (!stored) return error_answer(not_found("automation"));
        JsonAnswer exported;
        exported.pieces = [dir, id, stop, head = R"({"automation":)" + to_wire_json(*stored) + R"(,"format":)" +
                                                   to_wire_json(Json(kExportFormat)) + R"(,"messages":[)"] {
            // Each making starts a new walk over the messages. Only the members that the import
            // reads are written, so a message's author is not exported.
            return json_list_pieces(head, message_items(dir, id, stop, [](const Json& message) {
                                        return Json{{"category", member_or_null(message, "category")},
                                                    {"text", member_or_null(message, "text")},
                                                    {"createdAt", member_or_null(message, "createdAt")},
                                                    {"consumedAt", member_or_null(message, "consumedAt")}};
                                    }),
                                    "]}");
        };
        return exported;
    };
    return answer;
}

}  // namespace telvoro
