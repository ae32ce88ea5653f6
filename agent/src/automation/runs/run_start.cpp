/*
 * Starts and cancels automation runs. A start goes through a fixed chain of checks, then claims a
 * run folder, takes the input or waiting messages, writes the record as "queued", adds the run to
 * the queue, prunes old runs and calls the launcher. The checks write no run record, so a refusal
 * there leaves no run behind. The record on disk and the queue entry describe the same run: the
 * entry drives it in this process, the record lets it be shown and picked up after a restart.
 * Refusals travel as RunRefusal, with a readiness report where the tool was not ready.
 */
#include "automation/runs/run_start.h"
#include "automation/runs/run_cli.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "automation/sync/account_sync.h"
#include "automation/context.h"
#include "base/json_text.h"
#include "automation/runs/run_access.h"
#include "automation/runs/run_launch.h"
#include "automation/model/secrets.h"
#include "automation/model/store.h"
#include "base/json.h"
#include "base/text.h"
#include "core/atomic_write.h"
#include "core/identity.h"
#include "core/log.h"
#include "host/files/run_as.h"
#include "sessions/records.h"

namespace telvoro {

namespace {

// Limits the input's copy in the record only; the queue entry may hold up to kMaxRunInputBytes. Of
// an input of 10000 bytes the run gets all, while run.json shows at most the first 4096.
constexpr std::size_t kMaxRecordedInputBytes = 4096;
constexpr std::size_t kMaxFeedbackMessages = 100;

constexpr std::string_view kOwnerOnly =
    "full access, dontAsk and bypassPermissions automations are for the device owner or a company admin only";
constexpr std::string_view kSavedByOther =
    "this full access / dontAsk / bypassPermissions automation was last saved by someone who is not the device owner "
    "or a company admin - an owner has to save it again";

// Gives a bare std::unexpected, so functions with different success types can all return it
// directly.
std::unexpected<RunRefusal> refuse(int status, std::string code, std::string message) {
    return std::unexpected(RunRefusal{ApiError{status, std::move(code), std::move(message)}, std::nullopt});
}

// What the checks found out about the tool a tool run uses.
struct ToolFacts {
    // These go into the record as they are, so a fact that was not found shows there as null. A
    // replay sets only this first one.
    Json cli = nullptr;
    Json version = nullptr;
    Json executable = nullptr;
    Json account = nullptr;
    // Stays empty for a replay and for an automation with no access level; queued_record then
    // leaves out the access step.
    std::optional<CliConfinement> confinement;
};

// Only a JSON true counts: a missing key, 1 or the text "true" all give false.
bool is_true(const Json& automation, std::string_view key) {
    const auto it = automation.find(key);
    return it != automation.end() && *it == Json(true);
}

// Check 4: an account-stored definition that needs owner rights must have
// been saved by an owner. One that names no author is refused: nobody can
// vouch for it.
std::optional<RunRefusal> check_author(const Json& automation, const AuthorGate& gate) {
    // Most definitions end here without a call to the gate: it is asked only when the definition
    // is stored in the account and also needs owner rights.
    if (text_member(automation, "storage") != "backend" || !needs_owner_rights(automation)) return std::nullopt;
    const std::string author = text_member(automation, "updatedBy");
    if (author.empty()) return RunRefusal{ApiError{403, "AGENT-NO-BYPASS", std::string(kSavedByOther)}, std::nullopt};
    auto rights = gate(author);
    // A gate that cannot answer refuses the run, with its reason in the message, instead of
    // letting it pass unchecked.
    if (!rights) {
        return RunRefusal{ApiError{403, "AGENT-NO-BYPASS",
                                   fmt::format("the author of this full access / dontAsk / bypassPermissions "
                                               "automation could not be re-checked ({})",
                                               rights.error())},
                          std::nullopt};
    }
    if (!rights->is_owner) return RunRefusal{ApiError{403, "AGENT-NO-BYPASS", std::string(kSavedByOther)}, std::nullopt};
    return std::nullopt;
}

// Checks 8 to 10 of a tool run.
std::expected<ToolFacts, RunRefusal> check_tool(AutomationContext& context, const Json& automation) {
    const std::string prompt = text_member(automation, "prompt");
    // A prompt of nothing but white space counts as none.
    if (trim(prompt).empty()) {
        return refuse(400, "AGENT-BAD-REQUEST", "the automation has no prompt yet");
    }
    // One set of folders serves both the search for the tool and the readiness probe, so both look
    // in the same places.
    const ToolSearchDirs dirs = snapshot_cli_search_dirs(*context.host);
    auto cli = resolve_run_cli(dirs, automation);
    if (!cli) return std::unexpected(RunRefusal{cli.error(), std::nullopt});
    const std::string name(ai_cli_name(cli->tool));
    const Readiness ready = probe_ai_cli_readiness(context.held->readiness, context.host->home_dir, dirs, cli->tool, false);
    // The report goes along with the error so that run_refusal_body can add it to the answer. The
    // message reads like "<tool> is not ready: <error> (<detail>)", without the brackets when
    // there is no detail.
    if (!ready.ready) {
        const std::string detail = ready.detail ? fmt::format(" ({})", *ready.detail) : "";
        return std::unexpected(RunRefusal{
            ApiError{409, "AUTOMATION-NOT-READY",
                     fmt::format("{} is not ready: {}{}", name, ready.error.value_or(""), detail)},
            ready});
    }
    ToolFacts facts;
    facts.cli = name;
    facts.version = ready.version ? Json(*ready.version) : Json(nullptr);
    facts.executable = cli->path;
    facts.account = ready.account ? Json(*ready.account) : Json(nullptr);
    // Confinement is checked only when the automation asks for some access. Every level other than
    // Full is checked as "project", against the version the probe has just found.
    if (const RunAccessLevel level = run_access_level(automation); level != RunAccessLevel::None) {
        facts.confinement = check_cli_confinement(cli->tool, level == RunAccessLevel::Full ? "full" : "project",
                                                  ready.version, sandbox_exec_present());
    }
    return facts;
}

// The account's answer, kept a minute per user.
AuthorGate account_author_gate(const std::shared_ptr<AutomationContext>& context) {
    // Captures the shared pointer by value, so the gate keeps the context alive for as long as it
    // exists itself.
    return [context](std::string_view user) -> std::expected<AuthorRights, std::string> {
        auto rights = automation_gate(context, user);
        if (!rights) return std::unexpected(rights.error().message);
        return AuthorRights{rights->may_run, rights->is_owner};
    };
}

// Checks 1 to 10; the tool's facts for the record.
std::expected<ToolFacts, RunRefusal> check_start(AutomationContext& context, const Json& automation,
                                                 const RunStartRequest& request, const AuthorGate& gate, bool replay) {
    // Applies only where a person starts the run. A start without a caller passes on to
    // check_author, which looks at who saved the definition instead.
    if (request.caller && !request.caller->full_rights && needs_owner_rights(automation)) {
        return refuse(403, "AGENT-NO-BYPASS", std::string(kOwnerOnly));
    }
    if (is_true(automation, "encrypted")) {
        return refuse(409, "AUTOMATION-ENCRYPTED",
                      "encrypted: this automation is encrypted with the company key in the Telvoro account - the "
                      "device cannot read it, so it cannot run here");
    }
    if (auto refused = check_author(automation, gate)) return std::unexpected(*refused);
    if (!framework_installed(context)) {
        return refuse(409, "AUTOMATION-NOT-INSTALLED", "the automation framework is not installed on this device");
    }
    // A waiting run blocks a new one just as a running one does, since active_run_of finds both.
    if (active_run_of(context.queue, request.automation_id)) {
        return refuse(409, "AUTOMATION-RUNNING", "this automation is running already");
    }
    // A replay is recorded with "node" as its tool and needs neither a prompt nor a ready AI tool,
    // so check_tool is passed over.
    if (replay) {
        ToolFacts facts;
        facts.cli = "node";
        return facts;
    }
    return check_tool(context, automation);
}

std::vector<std::string> message_texts(const std::vector<Json>& messages) {
    std::vector<std::string> texts;
    for (const auto& message : messages) {
        // A message without a string "text" is left out, so the result may be shorter than the
        // list, or empty.
        const auto text = message.find("text");
        if (text != message.end() && text->is_string()) texts.push_back(text->get<std::string>());
    }
    return texts;
}

// The run's input (an execution without one takes the next "process" message)
// and a training run's feedback; the messages used are consumed.
void take_input(AutomationContext& context, const RunStartRequest& request, RunQueueEntry& entry,
                std::int64_t now) {
    // Up to 100 "optimize" messages become the feedback. The run's id goes along with the call, so
    // it must be set in the entry before this function runs.
    if (request.kind == RunKind::Train) {
        entry.feedback = message_texts(consume_messages(context.automations_dir, context.store_lock,
                                                        request.automation_id, "optimize", kMaxFeedbackMessages,
                                                        entry.run_id, now));
    }
    std::string input = request.input.value_or("");
    // An empty input counts as none given. A training run never takes a "process" message, but it
    // keeps an input that came with the request.
    if (input.empty() && request.kind == RunKind::Execute) {
        const auto texts = message_texts(consume_messages(context.automations_dir, context.store_lock,
                                                          request.automation_id, "process", 1, entry.run_id, now));
        if (!texts.empty()) input = texts.front();
    }
    entry.input = std::string(truncate_utf8(input, kMaxRunInputBytes));
}

Json queued_record(const RunQueueEntry& entry, const RunStartRequest& request, const Json& automation,
                   const ToolFacts& facts, std::int64_t now) {
    const auto run_style = automation.find("runStyle");
    // Recovery reads "status", "queuedAt", "kind", "sessionId", "input", "startedBy" and "cli"
    // back from here, so a renamed key or a changed value must be changed in run_recovery.cpp too.
    // The fields still null are there from the start, so a reader finds the same keys before and
    // after the run.
    Json record = {{"runId", entry.run_id},
                   {"automationId", entry.automation_id},
                   {"kind", request.kind == RunKind::Train ? "train" : "execute"},
                   {"trigger", request.trigger},
                   {"status", "queued"},
                   {"queuedAt", format_utc_time(now)},
                   {"startedAt", nullptr},
                   {"endedAt", nullptr},
                   {"exitCode", nullptr},
                   {"cli", facts.cli},
                   {"cliVersion", facts.version},
                   {"executable", facts.executable},
                   {"account", facts.account},
                   {"sessionId", entry.session_id},
                   {"summary", nullptr},
                   {"tokens", nullptr},
                   {"error", nullptr},
                   {"runStyle", run_style != automation.end() ? *run_style : Json(nullptr)},
                   {"input", std::string(truncate_utf8(entry.input, kMaxRecordedInputBytes))},
                   {"startedBy", entry.started_by},
                   {"optimizeMessages", entry.feedback.size()}};
    if (facts.confinement) resolve_run_access(*facts.confinement, record);
    return record;
}

}  // namespace

// A start of a busy automation gives {"error": "AUTOMATION-RUNNING", "message": "..."}; "ready" is
// added only when the refusal carries a readiness report.
Json run_refusal_body(const RunRefusal& refusal) {
    Json body = {{"error", refusal.error.code}, {"message", refusal.error.message}};
    if (refusal.ready) body["ready"] = readiness_json(*refusal.ready);
    return body;
}

bool needs_owner_rights(const Json& automation) { return wants_full_access(automation); }

std::expected<StartedRun, RunRefusal> start_automation_run(const std::shared_ptr<AutomationContext>& context,
                                                           const RunStartRequest& request) {
    const auto automation = load_automation(context->automations_dir, request.automation_id);
    if (!automation) return refuse(404, "AUTOMATION-NOT-FOUND", "no such automation on this device");
    // Only an execution can be a replay: training an automation with that style still goes through
    // check_tool.
    const bool replay = request.kind == RunKind::Execute && text_member(*automation, "runStyle") == "replay";
    // A request may bring its own gate; start_run leaves it empty, so its starts ask the account.
    const AuthorGate gate = request.author_gate ? request.author_gate : account_author_gate(context);
    auto facts = check_start(*context, *automation, request, gate, replay);
    if (!facts) return std::unexpected(facts.error());

    const std::int64_t now = automation_now(*context);
    // Claimed before take_input, because the messages are consumed under this run's id.
    auto run_id = new_run_id(context->runs_dir, request.automation_id, now);
    if (!run_id) return refuse(500, "AGENT-INTERNAL", fmt::format("run not recorded: {}", error_words(run_id.error())));
    // The run's folder is the home owner's: its tool writes the result there.
    std::optional<RunAsOwner> acting;
    {
        auto entered = act_in_store_folder(context->runs_dir);
        if (!entered) {
            return refuse(500, "AGENT-INTERNAL", fmt::format("run not recorded: {}", error_words(entered.error())));
        }
        acting.emplace(std::move(*entered));
    }
    RunQueueEntry entry;
    entry.automation_id = request.automation_id;
    entry.run_id = *run_id;
    // Chosen now, before any session exists, so that the caller can be told it at once and the
    // record already names it.
    entry.session_id = new_session_id();
    entry.kind = request.kind;
    take_input(*context, request, entry, now);
    // Without a caller, or with one that has no name, the run is put down to the automation's
    // creator.
    entry.started_by = request.caller && !request.caller->name.empty() ? request.caller->name
                                                                        : text_member(*automation, "createdBy");

    const Json record = queued_record(entry, request, *automation, *facts, now);
    // The record must be on disk before the run enters the queue: a run whose record cannot be
    // written is refused, and its folder is removed again.
    if (auto written = write_json_file(run_record_path(context->runs_dir, entry.automation_id, entry.run_id), record);
        !written) {
        (void)remove_path_if_exists(run_dir(context->runs_dir, entry.automation_id, entry.run_id));
        return refuse(500, "AGENT-INTERNAL", fmt::format("run not recorded: {}", error_words(written.error())));
    }
    acting.reset();  // the holder is started with the agent's own rights
    log_info("automation: {} run {} queued ({}, {})", entry.automation_id, entry.run_id,
             request.kind == RunKind::Train ? "train" : "execute", request.trigger);
    // The ids are copied out first, because the entry is moved into the queue on the next line.
    StartedRun started{entry.run_id, entry.session_id};
    enqueue_run(context->queue, std::move(entry), false);
    // Comes after enqueue_run, so the new run is already in the queue when pruning asks and its
    // folder is left alone.
    prune_old_runs(context->runs_dir, request.automation_id,
                   [&](const std::string& id) { return run_entry_queued(context->queue, request.automation_id, id); });
    // The launcher may leave the run waiting, so the ids returned here mean that it was accepted
    // and not that it has begun.
    launch_queued_runs(context);
    return started;
}

// Ends in one of three ways. A run no longer in the queue gives its recorded status, a started one
// gets its cancel flag set, and a waiting one is taken out and closed here as "cancelled". Only a
// run without a readable record is refused, with 404.
std::expected<Json, RunRefusal> cancel_automation_run(const std::shared_ptr<AutomationContext>& context,
                                                      std::string_view automation_id, std::string_view run_id) {
    const auto record = read_run_record(context->runs_dir, automation_id, run_id);
    if (!record) return refuse(404, "AUTOMATION-NOT-FOUND", "no such run on this device");
    std::optional<RunQueueEntry> removed;
    {
        // The lock makes finding the entry and acting on it one step, so the started mark cannot
        // change in between. It is dropped before finish_run_record, which writes files and calls
        // hooks.
        std::lock_guard lock(context->queue.mutex);
        auto& entries = context->queue.entries;
        const auto it = std::ranges::find_if(entries, [&](const RunQueueEntry& entry) {
            return entry.run_id == run_id && entry.automation_id == automation_id;
        });
        // Cancelling a run that is already over is not an error, so a repeated cancel gets "ok" as
        // well.
        if (it == entries.end()) return Json{{"ok", true}, {"status", record->contains("status") ? (*record)["status"] : Json(nullptr)}};
        // Only the flag is raised here and the entry stays in the queue. The answer carries no
        // status, because the run has not ended yet.
        if (it->started) {
            if (it->cancel) it->cancel->exchange(true);
            return Json{{"ok", true}};
        }
        // Moved out before the erase, since its ids are still needed once the lock is gone. With
        // the entry removed under the lock, the launcher can no longer find the run in the queue.
        removed = std::move(*it);
        entries.erase(it);
    }
    finish_run_record(RunFolders{context->automations_dir, context->runs_dir},
                      RunRef{removed->automation_id, removed->run_id, removed->session_id}, "cancelled", std::nullopt,
                      RunResult{}, std::nullopt, automation_now(*context), run_end_hooks(context));
    return Json{{"ok", true}};
}

}  // namespace telvoro
