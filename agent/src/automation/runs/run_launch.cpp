/*
 * Starts queued runs as held sessions. launch_queued_runs claims entries under the queue's mutex,
 * and launch_one takes each through its checks, the owner's folders, a command line, an
 * environment and the session start, then hands it to a watcher. The command comes from
 * prepare_replay, which runs the trained program with node, or from prepare_tool_run, which runs
 * an AI tool. A claimed entry stays in the queue marked `started`, and that mark is what holds its
 * slot. A launch that fails leaves the queue through fail_run_launch, while one that meets the
 * session limit is put back to wait.
 */
#include "automation/runs/run_launch.h"
#include "automation/runs/run_cli.h"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "automation/context.h"
#include "automation/framework/helper_packages.h"
#include "base/json_text.h"
#include "automation/runs/prompts.h"
#include "automation/runs/run_command.h"
#include "automation/runs/run_watcher.h"
#include "automation/model/store.h"
#include "base/json.h"
#include "base/text.h"
#include "core/atomic_write.h"
#include "core/log.h"
#include "host/files/run_as.h"
#include "platform/programs.h"
#include "sessions/mirror.h"

namespace telvoro {

namespace fs = std::filesystem;

namespace {

// A launch that got as far as a program to start.
struct PreparedRun {
    RunProgram command;
    std::string cli;  // "claude", "codex", "gemini" or "node"
    std::string path_var;
    // Stays empty for a replay, for an automation without an access setting and for full access.
    // run_environment passes it on, so it also decides whether the run gets its own temp folder.
    std::optional<AccessMode> confined;
    bool bypass = false;
};

RunEndHooks hooks_of(const std::shared_ptr<AutomationContext>& context) { return run_end_hooks(context); }

RunFolders folders_of(const AutomationContext& context) { return {context.automations_dir, context.runs_dir}; }

// Work, output and tmp belong to the automation and are shared by its runs; only the run folder is
// separate for each run id.
RunFolderSet run_folders(const AutomationContext& context, const RunQueueEntry& entry) {
    const fs::path base = context.automations_dir / entry.automation_id;
    return RunFolderSet{base / "work",  base / "output", run_dir(context.runs_dir, entry.automation_id, entry.run_id),
                        base / "tmp",   context.framework_dir, context.host->home_dir};
}

// Takes up to 2 - started entries, marking them under the queue's mutex.
std::vector<RunQueueEntry> take_entries(RunQueue& queue) {
    // Counting and marking happen under one lock, so two threads cannot claim the same entry or
    // together exceed the limit. The result holds copies, which lets the slow launch work go on
    // without the mutex.
    std::lock_guard lock(queue.mutex);
    std::size_t started = 0;
    for (const auto& entry : queue.entries) started += entry.started ? 1 : 0;
    std::vector<RunQueueEntry> taken;
    for (auto& entry : queue.entries) {
        // Claimed entries stay queued and count as started next time. With one run started and
        // three waiting, the first waiting entry is taken, then 1 + 1 reaches 2 and the loop ends.
        if (started + taken.size() >= kMaxStartedRuns) break;
        if (entry.started) continue;
        entry.started = true;
        taken.push_back(entry);
    }
    return taken;
}

// Clears the mark on the queue's own entry, since `taken` is only a copy. If the entry has been
// removed meanwhile, nothing happens; otherwise a later launch_queued_runs can claim it again.
void put_back(RunQueue& queue, const RunQueueEntry& taken) {
    std::lock_guard lock(queue.mutex);
    for (auto& entry : queue.entries) {
        if (entry.run_id == taken.run_id && entry.automation_id == taken.automation_id) entry.started = false;
    }
}

// Reads run.json, lets `change` edit it, writes it back.
void update_run_record(const AutomationContext& context, const RunQueueEntry& entry,
                       const std::function<void(Json&)>& change) {
    // The qualified name reaches the namespace's own function; a plain call would find only this
    // wrapper. A failed write is logged and does not stop the launch.
    if (auto written = telvoro::update_run_record(context.runs_dir, entry.automation_id, entry.run_id, change);
        !written) {
        log_warn("automation: run.json not written: {}", written.error().message);
    }
}

// A limit below 40 is raised to 40, so 10 gives 40 and 200 stays 200. A missing, non-integer or
// negative value means no limit is passed on.
std::optional<std::int64_t> max_turns_of(const Json& automation) {
    const auto it = automation.find("maxTurns");
    if (it == automation.end() || !it->is_number_integer()) return std::nullopt;
    // The JSON library stores parsed non-negative integers as unsigned. They are capped at
    // INT64_MAX before the cast, as a larger value would otherwise turn negative and end up as 40.
    if (it->is_number_unsigned()) {
        return std::max<std::int64_t>(40, static_cast<std::int64_t>(std::min<std::uint64_t>(
                                              it->get<std::uint64_t>(), INT64_MAX)));
    }
    const std::int64_t turns = it->get<std::int64_t>();
    if (turns < 0) return std::nullopt;
    return std::max<std::int64_t>(40, turns);
}

// Follows links, so a link to a regular file counts; a folder, a device or a missing path does
// not.
bool is_plain_file(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// The replay's node and its command line, or the failure text.
std::expected<PreparedRun, std::string> prepare_replay(const AutomationContext& context, const Json& automation,
                                                       const RunQueueEntry& entry, const RunFolderSet& folders,
                                                       const ToolSearchDirs& dirs) {
    const fs::path program = folders.output / "execution.js";
    std::optional<fs::path> node;
    {
        // The program and the node it names are looked at as the home's owner,
        // who runs them: a link planted on the way finds nothing only root sees.
        const auto acting = act_in_store_folder(folders.output);
        if (!acting) return std::unexpected(fmt::format("could not be started: {}", error_words(acting.error())));
        if (!is_plain_file(program)) return std::unexpected("no output/execution.js yet - train the automation first");
        // The node named in the framework's version.json comes first, provided it still exists.
        // Otherwise `node` stays empty and the toolchain search below decides.
        if (const auto version = read_framework_version(context)) {
            const std::string kept = text_member(*version, "node");
            std::error_code ec;
            if (!kept.empty() && fs::exists(kept, ec)) node = kept;
        }
    }
    if (!node) {
        if (const auto toolchain = find_node_toolchain(context.host->home_dir, dirs)) node = *toolchain / "node";
    }
    if (!node) return std::unexpected("node was not found for the replay");
    PreparedRun out;
    // The input travels as a single argument after the script, so blanks or quotes in it are not
    // split or interpreted.
    out.command = RunProgram{node->string(), {program.string(), entry.input}};
    out.cli = "node";
    out.bypass = text_member(automation, "permissionMode") == "bypassPermissions";
    out.path_var = search_path_with(node->parent_path(), dirs);
    return out;
}

std::string build_prompt(const AutomationContext& context, const Json& automation, const RunQueueEntry& entry,
                         const RunFolderSet& folders) {
    const PromptFolders prompt_folders{folders.work.string(), folders.output.string(), folders.run.string(),
                                       folders.framework.string()};
    // Feedback reaches only the training prompt, and the run's input only the execute prompt.
    return entry.kind == RunKind::Train
               ? build_training_prompt(automation, prompt_folders, entry.feedback, context.automations_dir)
               : build_execute_prompt(automation, entry.input, prompt_folders, context.automations_dir);
}

std::expected<PreparedRun, std::string> prepare_tool_run(const AutomationContext& context, const Json& automation,
                                                         const RunQueueEntry& entry, const RunFolderSet& folders,
                                                         const ToolSearchDirs& dirs) {
    auto cli = resolve_run_cli(dirs, automation);
    if (!cli) return std::unexpected(cli.error().message);
    const RunModels models = pick_run_model(automation);
    ToolInvocation invocation;
    invocation.tool = cli->tool;
    invocation.path = cli->path;
    invocation.permission_mode = text_member(automation, "permissionMode");
    // Other tools get no turn limit, even when the automation sets one.
    invocation.max_turns = cli->tool == AiCli::Claude ? max_turns_of(automation) : std::nullopt;
    invocation.model = entry.kind == RunKind::Train ? models.training : models.execution;
    invocation.session_id = entry.session_id;
    invocation.sandbox_exec = platform::program_path("sandbox-exec").value_or("/usr/bin/sandbox-exec");
    std::string prompt = build_prompt(context, automation, entry, folders);

    PreparedRun out;
    out.bypass = invocation.permission_mode == "bypassPermissions";
    const RunAccessLevel level = run_access_level(automation);
    if (level != RunAccessLevel::None) {
        // The tool version comes from the run's own record. An unreadable record or an empty field
        // is passed on as "no version", leaving check_cli_confinement to decide what that allows.
        const Json record = read_run_record(context.runs_dir, entry.automation_id, entry.run_id).value_or(Json::object());
        const std::string version = text_member(record, "cliVersion");
        const CliConfinement confinement =
            check_cli_confinement(cli->tool, level == RunAccessLevel::Full ? "full" : "project",
                                  version.empty() ? std::nullopt : std::optional<std::string_view>(version),
                                  sandbox_exec_present());
        // The mode that counts is the one check_cli_confinement returned, not the one the
        // automation asked for. Anything but full is also described to the tool in its prompt, so
        // this has to come before prompt_argument is built.
        if (confinement.mode != AccessMode::Full) {
            prompt += access_section(access_mode_text(confinement.mode));
            out.confined = confinement.mode;
        }
        invocation.access = confinement.mode;
        // Replaces the value taken from permissionMode: a confined run is not marked as bypassing
        // even if the automation says bypassPermissions, and a full one is marked so whatever it
        // says.
        out.bypass = confinement.mode == AccessMode::Full;
        // Stores the outcome in run.json before the session starts, so the record shows the access
        // that was settled on even if the start then fails.
        update_run_record(context, entry, [&](Json& r) { resolve_run_access(confinement, r); });
    }
    invocation.prompt_arg = prompt_argument(prompt);
    // The folders the tool may write, as their owner resolves them.
    const RunFolderSet resolved = [&] {
        // If the owner's identity cannot be taken on, the folders are used as written. The
        // identity is dropped again when the lambda returns.
        const auto acting = act_in_store_folder(folders.output);
        return acting ? resolved_run_folders(folders) : folders;
    }();
    out.command = build_tool_command(invocation, folders, resolved);
    out.cli = std::string(ai_cli_name(cli->tool));
    out.path_var = build_search_path(dirs);
    return out;
}

// Moves the arguments out of `run`, so its command must not be used afterwards; the other fields
// are copied and stay valid.
HoldRequest hold_request(const AutomationContext& context, const Json& automation, const RunQueueEntry& entry,
                         const RunFolderSet& folders, PreparedRun& run, EnvList env) {
    HoldRequest request;
    request.session_id = entry.session_id;
    request.cli = run.cli;
    request.program = run.command.program;
    request.args = std::move(run.command.args);
    request.cwd = folders.work.string();
    const auto name = automation.find("name");
    request.label = name != automation.end() && name->is_string() ? name->get<std::string>() : "automation";
    request.env = std::move(env);
    request.started_by = entry.started_by;
    request.origin = "agent";
    request.dir = context.held->sessions_dir;
    // The run's session id doubles as the Claude session id; for other tools and for node the
    // field is left alone.
    if (run.cli == "claude") request.claude_session_id = entry.session_id;
    request.holder_executable = context.held->holder_executable;
    request.bypass = run.bypass;
    return request;
}

EnvList run_environment(const AutomationContext& context, const Json& automation, const RunQueueEntry& entry,
                        const RunFolderSet& folders, const PreparedRun& run, const ToolSearchDirs& dirs) {
    // Resolved for a replay too, because the trained program may call the AI helper. Failure here
    // only leaves the executable empty, whereas in prepare_tool_run it ends the launch.
    const auto cli = resolve_run_cli(dirs, automation);
    const std::string named = text_member(automation, "cli");
    RunEnvironment vars;
    vars.secrets = secrets_environment(context, entry.automation_id);
    vars.automation_id = entry.automation_id;
    vars.run_id = entry.run_id;
    vars.input = entry.input;
    vars.run_dir = folders.run;
    vars.framework = folders.framework;
    // A missing or unknown tool name falls back to "claude".
    vars.ai_cli = parse_ai_cli(named) ? named : "claude";
    vars.ai_executable = cli ? cli->path : "";
    // The execution model is used even in a training run, whose own command line gets the training
    // model; this variable serves the AI helper.
    vars.ai_model = pick_run_model(automation).execution.value_or("");
    vars.confined = run.confined;
    vars.tmp = folders.tmp;
    return build_run_environment(build_child_environment(context.host->home_dir, run.path_var), vars);
}

// A new agent brings its own helper version; a failure only costs the
// trained program its helpers, so the launch goes on.
void write_helper_packages(const fs::path& node_modules) {
    if (auto written = write_ai_helper_package(node_modules); !written) {
        log_warn("automation: {} helper not written: {}", "telvoro-ai", written.error().message);
    }
    if (auto written = write_result_helper_package(node_modules); !written) {
        log_warn("automation: {} helper not written: {}", "telvoro-result", written.error().message);
    }
}

void launch_one(const std::shared_ptr<AutomationContext>& context, const RunQueueEntry& entry) {
    const std::int64_t now = automation_now(*context);
    // A run cancelled while it waited is closed here without starting anything. It is recorded as
    // "cancelled", with no error text, rather than as a failure.
    if (entry.cancel && entry.cancel->load()) {
        remove_run_entry(context->queue, entry.automation_id, entry.run_id);
        finish_run_record(folders_of(*context), RunRef{entry.automation_id, entry.run_id, entry.session_id},
                          "cancelled", std::nullopt, RunResult{}, std::nullopt, now, hooks_of(context));
        return;
    }
    const auto automation = load_automation(context->automations_dir, entry.automation_id);
    if (!automation) return fail_run_launch(context, entry, "the automation was deleted");
    // Not a failure: the entry loses its mark and its record stays as it was. The count is taken
    // afresh for each entry, so with 7 sessions running the first launch can proceed and the next
    // one in the same call may have to wait.
    if (count_running_sessions(context->held->registry) >= kMaxRunningSessionsForRuns) {
        return put_back(context->queue, entry);
    }
    // The run's tool runs as the home's owner, in folders that are the owner's.
    const auto owner = home_owner_of(context->host->home_dir.string());
    if (!owner) return fail_run_launch(context, entry, fmt::format("could not be started: {}", error_words(owner.error())));
    const RunFolderSet folders = run_folders(*context, entry);
    (void)make_owner_folders(*owner, folders.work);
    (void)make_owner_folders(*owner, folders.output);
    // Made before prepare_tool_run, which resolves the folders to real paths for the confinement
    // rules; a path that does not exist yet may not resolve.
    if (run_access_level(*automation) != RunAccessLevel::None) (void)make_owner_folders(*owner, folders.tmp);
    // The owner's identity lasts only for this if statement. Failing to take it on ends the
    // launch, because the session would have to run under the same identity.
    if (const auto acting = RunAsOwner::enter(*owner)) {
        if (framework_installed(*context)) write_helper_packages(context->framework_dir / "node_modules");
    } else {
        return fail_run_launch(context, entry, fmt::format("could not be started: {}", error_words(acting.error())));
    }

    const ToolSearchDirs dirs = snapshot_cli_search_dirs(*context->host);
    // Training uses the AI tool even when the automation's style is "replay", since it is training
    // that produces the program a replay runs.
    const bool replay = entry.kind == RunKind::Execute && text_member(*automation, "runStyle") == "replay";
    auto prepared = replay ? prepare_replay(*context, *automation, entry, folders, dirs)
                           : prepare_tool_run(*context, *automation, entry, folders, dirs);
    if (!prepared) return fail_run_launch(context, entry, prepared.error());

    EnvList env = run_environment(*context, *automation, entry, folders, *prepared, dirs);
    const std::string cli = prepared->cli;
    HoldRequest request = hold_request(*context, *automation, entry, folders, *prepared, std::move(env));
    // The session runs as the home's owner, the same identity the folders above were made for.
    request.run_as = *owner;
    auto started = start_held_session(request, context->held->registry.threads);
    if (!started) {
        return fail_run_launch(context, entry,
                               fmt::format("{} could not be started: {}", cli, error_words(started.error())));
    }
    const HeldSessionRef session = register_held_session(context->held->registry, *started);
    const std::int64_t launched = automation_now(*context);
    // Written only after the session has started and been registered, so "running" comes with a
    // session id that can be looked up. The start time is read anew, as the preparation above may
    // have taken a while.
    update_run_record(*context, entry, [&](Json& record) {
        record["status"] = "running";
        record["startedAt"] = format_utc_time(launched);
        record["sessionId"] = session->session_id;
    });
    log_info("automation: {} run {} started (session {})", entry.automation_id, entry.run_id,
             truncate_utf8(session->session_id, 8));
    // The deadline counts from the actual launch, not from when the entry was claimed. The watcher
    // gets the same cancel flag that was tested at the top, so a cancel that arrives during the
    // launch is not lost.
    spawn_run_watcher(context, entry, session, launched + run_timeout_secs(&*automation), entry.cancel,
                      cli == "claude");
}

}  // namespace

std::int64_t automation_now(const AutomationContext& context) {
    return context.host->clock ? context.host->clock->now_unix() : real_clock().now_unix();
}

std::optional<Json> read_framework_version(const AutomationContext& context) {
    // A missing, unreadable or non-object file all give the same answer, which framework_installed
    // reads as "not installed".
    auto version = read_automation_json(context.framework_dir / "version.json");
    if (!version || !version->is_object()) return std::nullopt;
    return version;
}

bool framework_installed(const AutomationContext& context) { return read_framework_version(context).has_value(); }

bool sandbox_exec_present() {
    const auto path = platform::program_path("sandbox-exec");
    // Having a path is not enough: it must lead to a regular file. prepare_tool_run passes the
    // answer to check_cli_confinement, which picks the access mode.
    return path && is_plain_file(*path);
}

void remove_run_entry(RunQueue& queue, std::string_view automation_id, std::string_view run_id) {
    std::lock_guard lock(queue.mutex);
    // Removing an entry is also what frees its slot, as take_entries counts only what is in the
    // queue. An entry that is already gone is no error.
    std::erase_if(queue.entries, [&](const RunQueueEntry& entry) {
        return entry.run_id == run_id && entry.automation_id == automation_id;
    });
}

bool run_entry_queued(RunQueue& queue, std::string_view automation_id, std::string_view run_id) {
    std::lock_guard lock(queue.mutex);
    return std::ranges::any_of(queue.entries, [&](const RunQueueEntry& entry) {
        return entry.run_id == run_id && entry.automation_id == automation_id;
    });
}

void fail_run_launch(const std::shared_ptr<AutomationContext>& context, const RunQueueEntry& entry,
                     std::string_view error) {
    // The entry leaves the queue before the record is closed, so by the time finish_run_record
    // gets the end hooks this run no longer counts towards the limit of 2.
    remove_run_entry(context->queue, entry.automation_id, entry.run_id);
    finish_run_record(folders_of(*context), RunRef{entry.automation_id, entry.run_id, entry.session_id}, "failed",
                      std::nullopt, RunResult{}, error, automation_now(*context), hooks_of(context));
}

void launch_queued_runs(const std::shared_ptr<AutomationContext>& context) {
    // Entries are claimed once and launched one after another on the calling thread. One that is
    // put back, or a slot freed by a failed launch, is not looked at again in this loop but waits
    // for another call.
    for (const RunQueueEntry& entry : take_entries(context->queue)) launch_one(context, entry);
}

}  // namespace telvoro
