/*
 * Keeps one JSON record per run on disk and closes it when the run ends. A run's folder is claimed
 * first, which fixes its id; the record is then written into it, edited by reading, changing and
 * writing back, and at last closed, after which the push, delivery and report hooks are called.
 * Listing and pruning share one walk over an automation's folders that reduces each record to a
 * small sort key, so what they hold does not grow with the size of the records.
 */
#include "automation/runs/run_record.h"

#include <sys/stat.h>

#include <cerrno>
#include <set>

#include <fmt/format.h>

#include "automation/model/ids.h"
#include "base/json_text.h"
#include "automation/model/store.h"
#include "automation/model/time_zone.h"
#include "base/json.h"
#include "base/kept_first.h"
#include "base/stop_flag.h"
#include "base/text.h"
#include "core/atomic_write.h"
#include "core/log.h"

namespace telvoro {

namespace fs = std::filesystem;

namespace {

// The last part of the id as a number, so that runs queued at the same time sort by value:
// "r-20250307-0905-10" gives 10 and ranks above "r-20250307-0905-2", which as text would be the
// greater. A record without a string id, or with no number there, gives 0.
std::uint64_t run_number(const Json& record) {
    const auto it = record.find("runId");
    if (it == record.end() || !it->is_string()) return 0;
    const std::string& id = it->get_ref<const std::string&>();
    const auto dash = id.rfind('-');
    return parse_u64_saturating(dash == std::string::npos ? id : id.substr(dash + 1)).value_or(0);
}

// What orders a run among its automation's runs, newest first: its queue
// time (a prefix of it: a planted record's may be megabytes), its number,
// then its place in the folder.
struct RunKey {
    std::string queued;
    // Tells a time that was cut from one that is exactly 256 bytes long; without it the two could
    // look equal.
    bool cut = false;  // the queue time goes on past `queued`
    std::uint64_t number = 0;
    std::size_t order = 0;
    std::string folder;
};

constexpr std::size_t kRunKeyPrefixBytes = 256;

RunKey run_key(const Json& record, std::size_t order, std::string folder) {
    std::string queued = text_member(record, "queuedAt");
    const bool cut = queued.size() > kRunKeyPrefixBytes;
    if (cut) queued.resize(kRunKeyPrefixBytes);
    return RunKey{std::move(queued), cut, run_number(record), order, std::move(folder)};
}

// A record that has gone since the walk gives an empty time, which compares as the oldest.
std::string full_queue_time(const fs::path& runs_dir, std::string_view automation_id, const RunKey& key) {
    const auto record = read_run_record(runs_dir, automation_id, key.folder);
    return record ? text_member(*record, "queuedAt") : std::string();
}

// Whether `a` is listed before `b`. Only where both queue times are long and
// share their prefix are the two read again, one after the other.
bool is_newer(const fs::path& runs_dir, std::string_view automation_id, const RunKey& a, const RunKey& b) {
    int queued = 0;
    // Queue times are compared as text, so they must share one format whose text order is also
    // their order in time.
    if (a.queued != b.queued) {
        queued = a.queued < b.queued ? -1 : 1;
    } else if (a.cut != b.cut) {
        // The kept text is equal and only one time was cut: that one is longer, so as text it is
        // the greater and counts as newer.
        queued = a.cut ? 1 : -1;
    } else if (a.cut) {
        const std::string first = full_queue_time(runs_dir, automation_id, a);
        queued = first.compare(full_queue_time(runs_dir, automation_id, b));
    }
    if (queued != 0) return queued > 0;
    if (a.number != b.number) return a.number > b.number;
    // With all else equal the one met earlier in the folder goes first, so two records of one walk
    // never tie.
    return a.order < b.order;
}

Json cut_error(std::optional<std::string_view> error) {
    // No error becomes a JSON null and not an empty text, so the field is present in the record
    // either way.
    if (!error) return nullptr;
    return std::string(truncate_utf8(*error, kMaxRunErrorBytes));
}

// Push, delivery and report once a record is closed.
void after_close(const RunFolders& folders, const std::string& automation_id, const std::string& run_id,
                 std::string_view session_id, std::string_view status, const RunEndHooks& hooks) {
    // The definition is loaded afresh. When it cannot be loaded the push is skipped, while
    // delivery and report still run.
    if (const auto automation = load_automation(folders.automations_dir, automation_id)) {
        notify_run_push(hooks, *automation, session_id, status);
    }
    if (hooks.deliver) hooks.deliver(automation_id, run_id);
    if (hooks.report) hooks.report(automation_id, run_id);
}

}  // namespace

fs::path run_dir(const fs::path& runs_dir, std::string_view automation_id, std::string_view run_id) {
    return runs_dir / std::string(automation_id) / std::string(run_id);
}

fs::path run_record_path(const fs::path& runs_dir, std::string_view automation_id, std::string_view run_id) {
    return run_dir(runs_dir, automation_id, run_id) / "run.json";
}

std::string run_id_text(std::int64_t now, std::int64_t utc_offset, unsigned number) {
    // The division must round down below zero too: now 0 with an offset of -3600 gives minute -60,
    // which is 23:00 of the day before, so number 1 gives "r-19691231-2300-1".
    const LocalMinute t = local_minute_of(floor_div(now + utc_offset, 60));
    return fmt::format("r-{:04}{:02}{:02}-{:02}{:02}-{}", t.year, t.month, t.day, t.hour, t.minute, number);
}

Result<std::string> new_run_id(const fs::path& runs_dir, std::string_view automation_id, std::int64_t now) {
    const fs::path parent = runs_dir / std::string(automation_id);
    const std::int64_t offset = local_utc_offset(now);
    // Creating the folder is test and claim in one step. If the folder ending in "-1" exists,
    // EEXIST moves on to "-2"; any other error ends the loop, since a higher number would not cure
    // it and the loop has no other end.
    for (unsigned n = 1;; ++n) {
        std::string id = run_id_text(now, offset, n);
        const auto made = make_store_folder(parent / id, true);
        if (made) return id;
        if (made.error().sys_errno != EEXIST) return std::unexpected(made.error());
    }
}

std::optional<Json> read_run_record(const fs::path& runs_dir, std::string_view automation_id,
                                    std::string_view run_id) {
    // Both ids are checked before they become parts of a path, because names taken straight from a
    // folder listing arrive here as well.
    if (!is_valid_automation_id(automation_id) || !is_valid_run_id(run_id)) return std::nullopt;
    auto record = read_automation_json(run_record_path(runs_dir, automation_id, run_id));
    if (!record || !record->is_object()) return std::nullopt;
    return record;
}

namespace {

// Each readable record of the automation's runs with its key, in folder
// order, listed and read as the home's owner (a runs folder linked to one
// only root may read holds none). A walk for a caller ends with its work (the
// host stops, or memory runs short).
void walk_run_records(const fs::path& runs_dir, std::string_view automation_id,
                      const std::function<void(RunKey, const Json&)>& visit) {
    // Held until the function returns, so the listing, the reads and the visits all run with these
    // rights, including a second read that is_newer may need.
    const auto acting = act_in_store_folder(runs_dir);
    if (!acting) return;
    std::error_code ec;
    std::size_t order = 0;
    // The error_code forms make a missing folder or a listing error end the walk quietly instead
    // of throwing.
    for (fs::directory_iterator it(runs_dir / std::string(automation_id), ec), end;
         !ec && it != end && !work_stop_requested(); it.increment(ec)) {
        std::string folder = it->path().filename().string();
        const auto record = read_run_record(runs_dir, automation_id, folder);
        // Only readable records advance `order`, so it counts places among them and not among all
        // folders.
        if (record) visit(run_key(*record, order++, std::move(folder)), *record);
    }
}

}  // namespace

std::vector<std::string> newest_run_folders(const fs::path& runs_dir, std::string_view automation_id,
                                            std::size_t limit) {
    if (limit == 0) return {};
    const auto newer = [&](const RunKey& a, const RunKey& b) { return is_newer(runs_dir, automation_id, a, b); };
    KeptFirst<RunKey, decltype(newer)> kept(limit, newer);
    walk_run_records(runs_dir, automation_id, [&kept](RunKey key, const Json&) { kept.offer(std::move(key)); });
    std::vector<std::string> folders;
    folders.reserve(limit);
    for (RunKey& key : kept.take()) folders.push_back(std::move(key.folder));
    return folders;
}

std::optional<Json> newest_run_part(const fs::path& runs_dir, std::string_view automation_id,
                                    const std::function<Json(const Json&)>& pick) {
    std::optional<RunKey> newest;
    Json part;
    walk_run_records(runs_dir, automation_id, [&](RunKey key, const Json& record) {
        // `pick` runs for each record that beats the newest so far, so it may be called several
        // times and should have no lasting effect. With queue times met in the order 1, 3, 2 it
        // runs for the first two, and the second result is returned.
        if (!newest || is_newer(runs_dir, automation_id, key, *newest)) {
            part = pick(record);
            newest = std::move(key);
        }
    });
    if (!newest) return std::nullopt;
    return part;
}

std::vector<Json> list_run_records(const fs::path& runs_dir, std::string_view automation_id, std::size_t limit) {
    std::vector<Json> records;
    for (const std::string& folder : newest_run_folders(runs_dir, automation_id, limit)) {
        if (auto record = read_run_record(runs_dir, automation_id, folder)) records.push_back(std::move(*record));
    }
    return records;
}

Status update_run_record(const fs::path& runs_dir, std::string_view automation_id, std::string_view run_id,
                         const std::function<void(Json&)>& change) {
    const auto acting = act_in_store_folder(runs_dir);
    if (!acting) return std::unexpected(acting.error());
    // Where the old record cannot be read, the new file holds just what `change` sets, so a run
    // can still be closed, though without its earlier fields.
    Json record = read_run_record(runs_dir, automation_id, run_id).value_or(Json::object());
    change(record);
    return write_json_file(run_record_path(runs_dir, automation_id, run_id), record);
}

// Old runs removed together while the folder is listed.
constexpr std::size_t kPrunedAtOnce = 256;

void prune_old_runs(const fs::path& runs_dir, std::string_view automation_id,
                    const std::function<bool(const std::string& run_id)>& is_queued) {
    const auto acting = act_in_store_folder(runs_dir);
    if (!acting) return;
    const std::vector<std::string> newest = newest_run_folders(runs_dir, automation_id, kKeptRuns);
    if (work_stop_requested()) return;  // the walk was cut short: what it kept is not the newest
    const std::set<std::string> kept(newest.begin(), newest.end());
    // The folder's own name says what goes, never what a record inside it
    // claims. What goes is removed a window at a time as the listing goes (a
    // folder already listed may go), so thousands of old runs cost a window.
    std::error_code ec;
    std::vector<std::string> old;
    const auto remove_old = [&] {
        for (const std::string& id : old) (void)remove_path_if_exists(run_dir(runs_dir, automation_id, id));
        old.clear();
    };
    for (fs::directory_iterator it(runs_dir / std::string(automation_id), ec), end; !ec && it != end;
         it.increment(ec)) {
        std::string id = it->path().filename().string();
        if (kept.contains(id) || !is_valid_run_id(id) || (is_queued && is_queued(id))) continue;
        // A folder without a readable record stays. This also spares one that new_run_id has
        // claimed but whose run.json is not written yet.
        if (read_run_record(runs_dir, automation_id, id)) old.push_back(std::move(id));
        // With 600 folders to remove, this clears 256 twice during the listing and the call after
        // the loop clears the last 88.
        if (old.size() == kPrunedAtOnce) remove_old();
    }
    remove_old();
}

void finish_run_record(const RunFolders& folders, const RunRef& run, std::string_view status,
                       std::optional<int> exit_code, const RunResult& result, std::optional<std::string_view> error,
                       std::int64_t now, const RunEndHooks& hooks) {
    // Only the fields set here change; the others, such as the queue time and the input, stay as
    // they were read. A failed write is logged and does not hold back the hooks.
    if (auto written = update_run_record(folders.runs_dir, run.automation_id, run.run_id, [&](Json& record) {
            record["status"] = std::string(status);
            record["endedAt"] = format_utc_time(now);
            record["exitCode"] = exit_code ? Json(*exit_code) : Json(nullptr);
            record["summary"] = result.summary ? Json(*result.summary) : Json(nullptr);
            record["tokens"] =
                result.tokens ? Json{{"in", result.tokens->in}, {"out", result.tokens->out}} : Json(nullptr);
            record["error"] = cut_error(error);
        });
        !written) {
        log_warn("automation: run.json not written: {}", written.error().message);
    }
    log_info("automation: {} run {} {}", run.automation_id, run.run_id, status);
    // Comes after the write, so that a hook which reads the record finds the final status in it.
    after_close(folders, run.automation_id, run.run_id, run.session_id, status, hooks);
}

std::string record_failed_run(const RunFolders& folders, std::string_view automation_id, std::string_view kind,
                              std::string_view trigger, std::string_view error, std::int64_t now,
                              const RunEndHooks& hooks) {
    // A refused run claims a folder and an id like an accepted one. Without them there is nothing
    // to show, so no hook is called either.
    auto run_id = new_run_id(folders.runs_dir, automation_id, now);
    if (!run_id) {
        log_warn("automation: {} refused run not recorded: {}", automation_id, run_id.error().message);
        return {};
    }
    const std::string stamp = format_utc_time(now);
    // The run never waited or started, so its queue and end times are one stamp and its start time
    // and session are null. The queue time is still needed, because is_newer sorts by it.
    const Json record{{"runId", *run_id},     {"automationId", automation_id}, {"kind", kind},
                      {"trigger", trigger},   {"status", "failed"},            {"queuedAt", stamp},
                      {"startedAt", nullptr}, {"endedAt", stamp},              {"exitCode", nullptr},
                      {"sessionId", nullptr}, {"summary", nullptr},            {"tokens", nullptr},
                      {"error", cut_error(error)}};
    // The owner's rights last for this write alone; prune_old_runs takes them again for itself.
    if (const auto acting = act_in_store_folder(folders.runs_dir)) {
        (void)write_json_file(run_record_path(folders.runs_dir, automation_id, *run_id), record);
    }
    prune_old_runs(folders.runs_dir, automation_id, hooks.is_queued);
    // The empty session id makes notify_run_push name the automation as the target instead of a
    // session.
    after_close(folders, std::string(automation_id), *run_id, "", "failed", hooks);
    return *run_id;
}

void notify_run_push(const RunEndHooks& hooks, const Json& automation, std::string_view session_id,
                     std::string_view status) {
    if (!hooks.push || !automation.is_object()) return;
    const auto notifications = automation.find("notifications");
    if (notifications == automation.end() || !notifications->is_object()) return;
    const auto push = notifications->find("push");
    // Only a JSON true asks for pushes; 1 or the text "true" sends nothing.
    if (push == notifications->end() || *push != Json(true)) return;
    std::string kind;
    if (status == "done") {
        kind = "done";
    } else if (status == "failed" || status == "timeout") {
        kind = "error";
    } else {
        // Any other status, such as "cancelled", ends without a notice.
        return;
    }
    const std::string target = session_id.empty() ? text_member(automation, "id") : std::string(session_id);
    const auto name = automation.find("name");
    // The fallback title serves a missing name or one that is not text; an empty name is passed on
    // as it is.
    hooks.push(target, name != automation.end() && name->is_string() ? name->get<std::string>() : "Automation", kind);
}

}  // namespace telvoro
