/*
 * Carries one v1 project over into a new automation. The route checks the name and folder, reads
 * the project in full and turns back if a needed file could not be read, then builds a definition
 * and has it checked before anything is created. The remaining steps run under one lock: create
 * the automation, save its secrets, copy messages and program, and write the marker in the v1
 * folder last of these, before switching the project off. A failure between creation and marker
 * removes the new automation again, so the project can be imported afresh.
 */
#include "automation/v1/v1_import.h"

#include <map>
#include <mutex>
#include <stop_token>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "automation/api/api.h"
#include "automation/api/api_routes.h"
#include "automation/context.h"
#include "automation/model/definition.h"
#include "automation/model/ids.h"
#include "automation/model/secrets.h"
#include "automation/model/store.h"
#include "automation/v1/v1_projects.h"
#include "base/files.h"
#include "base/json_text.h"
#include "base/text.h"
#include "core/atomic_write.h"
#include "core/log.h"
#include "host/files/shown_folder.h"

namespace telvoro {

namespace fs = std::filesystem;

namespace {

// Counted separately for secrets, variables and agent prompts, so each may reach 100.
constexpr std::size_t kMaxEntries = 100;
// Longer prompts, variables and messages are cut to this length; they do not fail the import.
constexpr std::size_t kMaxTextBytes = kMaxV1AgentPromptBytes;
constexpr std::size_t kMaxDescriptionBytes = kMaxV1DescriptionBytes;
// 8 MiB (8 * 1024 * 1024), the limit given when the trained program is read for copying.
constexpr std::size_t kMaxExecutionJsBytes = 8388608;

// Imports are serialised, so two imports of one project never both create an automation.
std::mutex& import_lock() {
    // One mutex for the whole process: imports of different projects wait for each other too. It
    // is made on the first call, which C++ guarantees to happen once even when threads race.
    static std::mutex lock;
    return lock;
}

// `extra` lists the characters a caller allows beyond ASCII letters, digits, '-' and '_'. With "."
// the name "api.url" passes; with an empty `extra` it would not. The length limit is 64 bytes.
bool is_entry_name(std::string_view name, std::string_view extra) {
    return !name.empty() && name.size() <= 64 && std::ranges::all_of(name, [&](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
               extra.find(c) != std::string_view::npos;
    });
}

// The secret store refuses a NUL byte, so such a value would fail the whole
// import; it is left out like any other unusable secret.
bool is_importable_secret(const std::string& name, const std::string& value) {
    return is_secret_like_name(name) && is_valid_secret_name(name) && !value.empty() &&
           value.size() <= kMaxSecretValueBytes && value.find('\0') == std::string::npos;
}

// Names that may take one more entry: a known name is replaced, a new one
// counts against the limit.
bool room_for(const Json& object, const std::string& name) {
    // With 100 entries held, a repeated name still passes because replacing it does not grow the
    // object.
    return object.contains(name) || object.size() < kMaxEntries;
}

// The env split by name. Values under secret-like names go to `secrets` or are dropped; they do
// not fall back to `variables`, which are written into the definition as plain text. `skipped`
// holds names without values, and a name may stand there twice.
struct SortedEnv {
    Json secrets = Json::object();
    std::vector<std::string> secret_names;  // in the order first found
    Json variables = Json::object();
    Json skipped = Json::array();
};

// The name alone decides the side. SLACK_WEBHOOK with an empty value is secret-like but not
// importable, so it lands in `skipped` and not among the variables. When a name occurs twice, the
// later usable value wins.
SortedEnv sort_env(const std::vector<NamedText>& env) {
    SortedEnv out;
    for (const auto& [name, value] : env) {
        if (is_secret_like_name(name)) {
            if (is_importable_secret(name, value) && room_for(out.secrets, name)) {
                // Must come before the assignment below, which adds the name to the object;
                // afterwards the test would find every name present and the list would stay empty.
                if (!out.secrets.contains(name)) out.secret_names.push_back(name);
                out.secrets[name] = value;
            } else {
                out.skipped.push_back(name);
            }
        } else if (is_entry_name(name, ".") && room_for(out.variables, name)) {
            out.variables[name] = std::string(truncate_utf8(value, kMaxTextBytes));
        } else {
            out.skipped.push_back(name);
        }
    }
    return out;
}

// A prompt with an unusable name, or a new one past the limit, is left out without being noted in
// `skippedEnv`, which is about env names.
Json agent_prompts_of(const V1Project& project) {
    Json prompts = Json::object();
    for (const auto& [name, text] : project.agent_prompts) {
        if (!is_entry_name(name, ". ") || !room_for(prompts, name)) continue;
        prompts[name] = std::string(truncate_utf8(text, kMaxTextBytes));
    }
    return prompts;
}

// A text kept in the "v1" member: as JSON when it is JSON, else as it is.
Json json_or_text(std::string_view text) {
    // A blank text becomes JSON null, so the member is still there but holds nothing.
    if (trim(text).empty()) return nullptr;
    auto parsed = parse_json(trim(text));
    return parsed ? std::move(*parsed) : Json(std::string(text));
}

// What the automation remembers of its origin. The optional members appear only when there is
// something to tell. Secrets are listed by name alone, since this object becomes part of the
// stored definition; their values travel in `SortedEnv` to the secret store.
Json v1_member(const V1Project& project, bool approximate, const SortedEnv& env, std::int64_t now) {
    Json v1{{"projectId", project.id},
            {"folder", utf8_lossy(project.folder.string())},
            {"messaging", project.messaging},
            {"execution", json_or_text(project.execution)},
            {"importedAt", format_utc_time(now)}};
    if (!trim(project.model_setup).empty()) v1["modelSetup"] = json_or_text(project.model_setup);
    if (approximate) v1["scheduleApproximate"] = true;
    if (!env.secret_names.empty()) v1["secrets"] = env.secret_names;
    if (!env.skipped.empty()) v1["skippedEnv"] = env.skipped;
    return v1;
}

// A file the import needs that is there but could not be read: an import
// without it would make an automation of what is left and switch the project
// off. It is named as the owner sees it in the project, never by what lies
// inside a folder the owner could not list.
JsonAnswer unreadable_answer(const V1Project& project, const V1Unreadable& file) {
    const std::string name = utf8_lossy(file.path.lexically_relative(project.folder).string());
    return error_answer(internal_error(fmt::format("the v1 project's {} {} could not be read: {}",
                                                   file.folder ? "folder" : "file", name,
                                                   v1_error_words(file.error))));
}

// For a project whose folder itself cannot be listed; no file inside it is named.
JsonAnswer unreadable_project_answer(const Error& error) {
    return error_answer(
        internal_error(fmt::format("the v1 project's folder could not be read: {}", v1_error_words(error))));
}

// Reached both from the route's early check and from the check under the lock. The automation's id
// also goes into the body as a member, so a caller need not pick it out of the message.
JsonAnswer imported_already(const std::string& automation_id) {
    Json body = error_body("AUTOMATION-CONFLICT",
                           fmt::format("this v1 project was imported already (as {})", automation_id));
    body["automationId"] = automation_id;
    return JsonAnswer{409, std::move(body)};
}

// The program is read before the output folder is made, so a failed read leaves no empty folder.
// `acting` has to live until the write is done, which is why it is a named local and not a
// temporary.
Status copy_execution_js(const AutomationContext& context, const V1Project& project, const std::string& id) {
    const auto bytes = shown_files_of(*context.host)
                           .within(project.folder)
                           .read(project.folder / "output" / "execution.js", kMaxExecutionJsBytes);
    if (!bytes) return fail("output/execution.js not readable");
    const fs::path output = context.automations_dir / id / "output";
    if (auto made = make_store_folder(output); !made) return made;
    const auto acting = act_in_store_folder(output);
    if (!acting) return std::unexpected(acting.error());
    return write_file_atomically(output / "execution.js", *bytes, false);
}

// Each message as it is read, in order: a project may hold any number of
// them, and none is held past its own store. None at a stop.
std::optional<std::size_t> store_messages(AutomationContext& context, const V1Project& project, const std::string& id,
                                          const std::string& account, std::int64_t now, const std::stop_token& stop) {
    // Counts what was really stored. A message the store refuses is passed over without failing
    // the import, so the number in the answer may be lower than the number of messages in the
    // project.
    std::size_t stored = 0;
    const bool whole = each_v1_message(
        project.folder, shown_files_of(*context.host),
        [&](V1Message message) {
            // A message without a date gets the time of the import.
            const NewMessage entry{.category = message.category,
                                   .text = std::string(truncate_utf8(message.text, kMaxTextBytes)),
                                   .created_at = message.date.value_or(format_utc_time(now)),
                                   .created_by = account};
            if (store_automation_message(context.automations_dir, context.store_lock, id, entry, message_name_ms())) {
                ++stored;
            }
        },
        stop);
    if (!whole) return std::nullopt;
    return stored;
}

// The definition and the secret values belonging to it, kept side by side because the definition
// refers to secrets only by name.
struct Prepared {
    Json definition;
    SortedEnv env;
};

// Steps after validation, under the import lock.
JsonAnswer import_locked(AutomationContext& context, const V1Project& project, Prepared prepared,
                         const std::string& account, std::int64_t now) {
    // The marker is read again here because the route read it without the lock. Of two imports
    // started together, the second waits, then finds the first one's marker and answers 409.
    const ShownFiles shown = shown_files_of(*context.host).within(project.folder);
    V1Unreadables unreadable;
    if (const auto marker = read_v1_import_marker(project.folder, shown, &unreadable)) {
        return imported_already(*marker);
    }
    // A marker that is there but unreadable must not count as missing, or the project could be
    // imported twice.
    if (!unreadable.empty()) return unreadable_answer(project, unreadable.front());
    prepared.definition["updatedBy"] = account;
    // From here the automation exists. Each failure up to the writing of the marker has to return
    // through `internal`, or a partly filled automation would stay behind.
    auto stored = create_automation(context.automations_dir, context.store_lock, std::move(prepared.definition),
                                    account, now);
    if (!stored) return error_answer(stored.error());
    // Copied out now, because `stored` is moved into the answer at the end.
    const std::string id = text_member(*stored, "id");
    const auto internal = [&](std::string message) {
        remove_automation_files(context, id, true, now);  // a half import goes whole
        return error_answer(internal_error(std::move(message)));
    };
    if (!prepared.env.secret_names.empty()) {
        auto saved = put_automation_secrets(context.state_dir, context.store_lock, id, prepared.env.secrets, now);
        if (!saved) {
            // Keeps the prefix from appearing twice when the store's own message already has it.
            const std::string& why = saved.error().message;
            return internal(why.starts_with("secrets not saved: ") ? why : fmt::format("secrets not saved: {}", why));
        }
    }
    const auto messages = store_messages(context, project, id, account, now, context.host->work_stop.get_token());
    if (!messages) return internal("the import was stopped");
    // With a program present the definition was given the "replay" style, so an import that cannot
    // copy the program is undone.
    if (project.has_execution_js && !copy_execution_js(context, project, id)) {
        return internal("output/execution.js not copied");
    }
    // Written as the home's owner, beneath the project's folder as a reader opens it.
    if (auto marked = shown.replace(project.folder / "imported_v2.txt", id + "\n"); !marked) {
        return internal(fmt::format("the v1 project could not be marked imported: {}", error_words(marked.error())));
    }
    // Failure here undoes nothing: the marker already stands, and the hourly listing passes over
    // marked projects. The answer tells the caller through `v1Deactivated`.
    const bool deactivated = shown.replace(project.folder / "active.txt", "false\n").has_value();
    log_info("automation: v1 {} imported as {} ({} message(s), {} secret(s), execution.js {})", project.id, id,
             *messages, prepared.env.secret_names.size(), project.has_execution_js ? "copied" : "none");
    return JsonAnswer{201, Json{{"automation", std::move(*stored)},
                                {"projectId", project.id},
                                {"messages", *messages},
                                {"secrets", prepared.env.secret_names},
                                {"executionJs", project.has_execution_js},
                                {"v1Deactivated", deactivated}}};
}

// The definition of step one, before the device's check.
Prepared v1_definition(const V1Project& project, std::int64_t now) {
    // Sorted first, because the Slack choice, the variables and the "v1" member below all depend
    // on the outcome.
    SortedEnv env = sort_env(project.env);
    const V1Schedule schedule = v1_schedule_from_execution(project.execution);
    Json notifications{{"push", true}, {"email", project.messaging == "email"}};
    // Slack is set up only if the webhook was really taken over. If its value was empty or too
    // long, the definition would point to a secret that does not exist; push then remains.
    if (project.messaging == "slack" && env.secrets.contains("SLACK_WEBHOOK")) {
        notifications["slack"] = Json{{"secret", "SLACK_WEBHOOK"}};
    }
    Prepared out;
    // The project's own switch becomes `enabled`, so a project that was off arrives as a disabled
    // automation.
    out.definition = Json{{"name", v1_display_name(project)},
                          {"description", std::string(truncate_utf8(project.description, kMaxDescriptionBytes))},
                          {"enabled", project.active},
                          {"runStyle", project.has_execution_js ? "replay" : "agentic"},
                          {"agentType", normalize_v1_agent_type(project.agent_type)},
                          {"prompt", std::string(truncate_utf8(project.prompt, kMaxTextBytes))},
                          {"agentPrompts", agent_prompts_of(project)},
                          {"variables", env.variables},
                          {"schedule", schedule.schedule},
                          {"notifications", std::move(notifications)},
                          {"displayInPortal", project.display_in_portal},
                          {"v1", v1_member(project, schedule.approximate, env, now)}};
    // Moved last, since the definition above still reads from `env`.
    out.env = std::move(env);
    return out;
}

}  // namespace

JsonAnswer import_v1_project_route(AutomationContext& context, std::string_view project_id, const std::string& account,
                                   std::int64_t now) {
    const std::string id(project_id);
    const ShownFiles shown = shown_files_of(*context.host);
    // The order matters: the name is checked before it becomes part of a path. It may hold neither
    // '/' nor '.', so ".." cannot lead out of the projects folder. A bad name, no v1 folder and no
    // such project get the same answer.
    if (!is_v1_project_name(id) || !context.v1_dir || !is_v1_project_dir(*context.v1_dir / "projects" / id, shown)) {
        return error_answer(not_found("v1 project"));
    }
    const fs::path folder = *context.v1_dir / "projects" / id;
    // A project the owner may not list is not read at all: its files would
    // be named from a folder the owner could not see into.
    if (auto listed = ShownFolder::open(shown.within(folder), folder); !listed) {
        return unreadable_project_answer(listed.error());
    }
    V1Project project = read_v1_project(id, folder, shown);
    // Comes before the unreadable files, so a project imported earlier gets its 409 even if some
    // of its files can no longer be read.
    if (project.imported_as) return imported_already(*project.imported_as);
    // Only the first unreadable file is reported, so the messages are looked through only when
    // nothing else failed. Doing it here finds an unreadable message before anything has been
    // created.
    if (project.unreadable.empty()) {
        if (auto message = find_unreadable_v1_message(folder, shown, context.host->work_stop.get_token())) {
            project.unreadable.push_back(std::move(*message));
        }
    }
    if (!project.unreadable.empty()) return unreadable_answer(project, project.unreadable.front());
    Prepared prepared = v1_definition(project, now);
    // Checked before the lock is taken; a refused definition leaves nothing to clean up. The
    // checked form replaces the built one.
    auto checked = parse_automation_definition(prepared.definition, tool_choices(context));
    if (!checked) return error_answer(checked.error());
    prepared.definition = std::move(*checked);
    JsonAnswer answer;
    {
        // The block ends the lock before the log line below is written.
        std::lock_guard lock(import_lock());
        answer = import_locked(context, project, std::move(prepared), account, now);
    }
    if (answer.status == 201) {
        log_info("automation: v1 {} imported by {}", id, std::string(truncate_utf8(account, 14)));
    }
    return answer;
}

}  // namespace telvoro
