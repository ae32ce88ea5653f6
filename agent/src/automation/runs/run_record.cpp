#include "automation/runs/run_record.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "automation/model/ids.h"
#include "base/json_text.h"
#include "automation/model/store.h"
#include "automation/model/time_zone.h"
#include "base/json.h"
#include "base/text.h"
#include "core/atomic_write.h"
#include "core/log.h"

namespace telvoro {

namespace fs = std::filesystem;

namespace {

std::uint64_t run_number(const Json& record) {
    const auto it = record.find("runId");
    if (it == record.end() || !it->is_string()) return 0;
    const std::string& id = it->get_ref<const std::string&>();
    const auto dash = id.rfind('-');
    return parse_u64_saturating(dash == std::string::npos ? id : id.substr(dash + 1)).value_or(0);
}

Json cut_error(std::optional<std::string_view> error) {
    if (!error) return nullptr;
    return std::string(truncate_utf8(*error, kMaxRunErrorBytes));
}

// Push, delivery and report once a record is closed.
void after_close(const RunFolders& folders, const std::string& automation_id, const std::string& run_id,
                 std::string_view session_id, std::string_view status, const RunEndHooks& hooks) {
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
    const LocalMinute t = local_minute_of(floor_div(now + utc_offset, 60));
    return fmt::format("r-{:04}{:02}{:02}-{:02}{:02}-{}", t.year, t.month, t.day, t.hour, t.minute, number);
}

Result<std::string> new_run_id(const fs::path& runs_dir, std::string_view automation_id, std::int64_t now) {
    const fs::path parent = runs_dir / std::string(automation_id);
    const std::int64_t offset = local_utc_offset(now);
    for (unsigned n = 1;; ++n) {
        std::string id = run_id_text(now, offset, n);
        const auto made = make_store_folder(parent / id, true);
        if (made) return id;
        if (made.error().sys_errno != EEXIST) return std::unexpected(made.error());
    }
}

std::optional<Json> read_run_record(const fs::path& runs_dir, std::string_view automation_id,
                                    std::string_view run_id) {
    if (!is_valid_automation_id(automation_id) || !is_valid_run_id(run_id)) return std::nullopt;
    auto record = read_automation_json(run_record_path(runs_dir, automation_id, run_id));
    if (!record || !record->is_object()) return std::nullopt;
    return record;
}

std::vector<Json> list_run_records(const fs::path& runs_dir, std::string_view automation_id) {
    std::vector<Json> records;
    std::error_code ec;
    for (fs::directory_iterator it(runs_dir / std::string(automation_id), ec), end; !ec && it != end;
         it.increment(ec)) {
        if (auto record = read_run_record(runs_dir, automation_id, it->path().filename().string())) {
            records.push_back(std::move(*record));
        }
    }
    std::ranges::sort(records, [](const Json& a, const Json& b) {
        const std::string qa = text_member(a, "queuedAt");
        const std::string qb = text_member(b, "queuedAt");
        return qa != qb ? qa > qb : run_number(a) > run_number(b);
    });
    return records;
}

Status update_run_record(const fs::path& runs_dir, std::string_view automation_id, std::string_view run_id,
                         const std::function<void(Json&)>& change) {
    const auto acting = act_in_store_folder(runs_dir);
    if (!acting) return std::unexpected(acting.error());
    Json record = read_run_record(runs_dir, automation_id, run_id).value_or(Json::object());
    change(record);
    return write_json_file(run_record_path(runs_dir, automation_id, run_id), record);
}

void prune_old_runs(const fs::path& runs_dir, std::string_view automation_id,
                    const std::function<bool(const std::string& run_id)>& is_queued) {
    const auto acting = act_in_store_folder(runs_dir);
    if (!acting) return;
    const std::vector<Json> records = list_run_records(runs_dir, automation_id);
    for (std::size_t i = kKeptRuns; i < records.size(); ++i) {
        const std::string id = text_member(records[i], "runId");
        if (!is_valid_run_id(id) || (is_queued && is_queued(id))) continue;
        (void)remove_path_if_exists(run_dir(runs_dir, automation_id, id));
    }
}

void finish_run_record(const RunFolders& folders, const RunRef& run, std::string_view status,
                       std::optional<int> exit_code, const RunResult& result, std::optional<std::string_view> error,
                       std::int64_t now, const RunEndHooks& hooks) {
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
    after_close(folders, run.automation_id, run.run_id, run.session_id, status, hooks);
}

std::string record_failed_run(const RunFolders& folders, std::string_view automation_id, std::string_view kind,
                              std::string_view trigger, std::string_view error, std::int64_t now,
                              const RunEndHooks& hooks) {
    auto run_id = new_run_id(folders.runs_dir, automation_id, now);
    if (!run_id) {
        log_warn("automation: {} refused run not recorded: {}", automation_id, run_id.error().message);
        return {};
    }
    const std::string stamp = format_utc_time(now);
    const Json record{{"runId", *run_id},     {"automationId", automation_id}, {"kind", kind},
                      {"trigger", trigger},   {"status", "failed"},            {"queuedAt", stamp},
                      {"startedAt", nullptr}, {"endedAt", stamp},              {"exitCode", nullptr},
                      {"sessionId", nullptr}, {"summary", nullptr},            {"tokens", nullptr},
                      {"error", cut_error(error)}};
    if (const auto acting = act_in_store_folder(folders.runs_dir)) {
        (void)write_json_file(run_record_path(folders.runs_dir, automation_id, *run_id), record);
    }
    prune_old_runs(folders.runs_dir, automation_id, hooks.is_queued);
    after_close(folders, std::string(automation_id), *run_id, "", "failed", hooks);
    return *run_id;
}

void notify_run_push(const RunEndHooks& hooks, const Json& automation, std::string_view session_id,
                     std::string_view status) {
    if (!hooks.push || !automation.is_object()) return;
    const auto notifications = automation.find("notifications");
    if (notifications == automation.end() || !notifications->is_object()) return;
    const auto push = notifications->find("push");
    if (push == notifications->end() || *push != Json(true)) return;
    std::string kind;
    if (status == "done") {
        kind = "done";
    } else if (status == "failed" || status == "timeout") {
        kind = "error";
    } else {
        return;
    }
    const std::string target = session_id.empty() ? text_member(automation, "id") : std::string(session_id);
    const auto name = automation.find("name");
    hooks.push(target, name != automation.end() && name->is_string() ? name->get<std::string>() : "Automation", kind);
}

}  // namespace telvoro
