/*
 * Puts together the prompts for running and for training an automation from fixed passages and
 * values filled into them. Both builders start from build_task_text, which replaces the {{name}}
 * placeholders and adds the sub-agents, and then append their sections in a fixed order. An
 * execution run gets the real input, while training keeps {{input}} in the task text. Apart from
 * automations_section, which reads the automation store, the code just works on strings.
 * access_section stands apart: neither builder calls it.
 */
#include "automation/runs/prompts.h"

#include <initializer_list>
#include <system_error>

#include "automation/model/store.h"
#include "automation/model/store_order.h"
#include "base/json.h"
#include "base/json_text.h"
#include "base/text.h"

namespace telvoro {

namespace fs = std::filesystem;

namespace {

// The prompt's texts, word for word.
constexpr std::string_view kSubAgentsHead =
    "\n\n## Sub-agents\nWork as a team of these sub-agents (delegate to sub-agents where your CLI can; otherwise take each role in turn):\n";
constexpr std::string_view kSubAgent =
    "\n### {}\n{}\n";
constexpr std::string_view kAutomationsHead =
    "\n\n## Automations this one may run\nThe task names these automations of this device. A trained one is run without AI as `node <its execution.js> \"<input>\"` (results in its own folder):\n";
// Filled with the id, the name, the path of execution.js and either nothing or kNotTrained.
constexpr std::string_view kAutomationLine =
    "- {} \"{}\": {}{}\n";
constexpr std::string_view kNotTrained =
    " (not trained yet)";
constexpr std::string_view kResultSection =
    "\n## The result (what the user sees)\n- Report the result ONLY with the Telvoro result helper (NODE_PATH finds it):\n`require('telvoro-result').writeResult({ title: '<short title>', values: [{ label: '<what>', value: <number or text>, unit: '<unit>', hint: '<optional short qualifier>' }, ...], note: '<optional one short line>', table: { columns: [...], rows: [[...], ...] } /* optional, for lists */ })`\nIt writes result.json and result.html into the run folder (TELVORO_RUN_DIR); numbers are formatted for the reader (pass them as numbers; `decimals: n` fixes the decimals, `signed: true` shows + / - for a change).\n- The values are exactly what the task asks for (e.g. price per 100 l, change vs. yesterday, total), each with its unit - nothing else. No run data, no explanation of how they were obtained, no method, no source discussion, no logs, no debugging notes. `note` only when the reader needs it to read a value correctly (one short line).\n- Write the labels, title and note in the language of the task.\n- Diagnostics (what was tried, intermediate values, warnings) go to stdout / stderr (and the logbook), never into the result.\n";
constexpr std::string_view kResultTraining =
    "- When execution.js cannot get the values, it calls `require('telvoro-result').writeFailure(err, { title: '<short title>' })` (one plain sentence for the user, no stack trace) and exits non-zero.\n- execution.js never writes result.html or result.json itself - only through the helper.\n";
// The run folder fills both {} and {0}. The braces of the JSON sample survive fill because neither
// a closing brace nor a digit follows them.
constexpr std::string_view kResultExecute =
    "- Run it with node (e.g. `node -e \"require('telvoro-result').writeResult({...})\"` with TELVORO_RUN_DIR set) - the run folder is {}. If you cannot run commands, write {0}/result.json yourself in exactly that shape ({\"title\", \"values\": [{\"label\", \"value\", \"unit\"}]}) and no result.html - the agent renders it.\n";
constexpr std::string_view kRunContext =
    "\n\n## Run context (Telvoro automation)\n- This is an unattended run of the automation \"{}\"; nobody answers questions - decide sensibly and finish.\n- Your working folder {} is kept between runs (keep notes for later runs in NOTES.md there).\n- End with a short summary of the outcome (it is shown as this run's summary, under Details).\n";
constexpr std::string_view kInputSection =
    "\n## Input for this run\n{}\n";
constexpr std::string_view kTrainingHead =
    "# Telvoro automation training\n\nYou build or improve the automation \"{}\" on this device. Nobody answers questions during this run - decide sensibly, then finish.\n\n## The task the automation does\n{}\n";
constexpr std::string_view kWhere =
    "\n## Where\n- Working folder (kept between runs, yours): {}\n- Output folder: {}\n- Node packages of the automation framework: {}/node_modules (NODE_PATH is set; Playwright with Chromium is installed, PLAYWRIGHT_BROWSERS_PATH is set).\n";
// Values in order: output, working and run folder. Each {} takes the next one and {0}, {1}, {2}
// repeat them, so a new {} in the middle would shift those after it.
constexpr std::string_view kReplayDeliver =
    "\n## What to deliver\n1. Write the program {}/execution.js (Node.js). Later runs start it as:\n`node {0}/execution.js \"<input>\"` in {}, with the environment TELVORO_INPUT (the input), TELVORO_RUN_DIR (that run's folder), TELVORO_AUTOMATION_ID, TELVORO_RUN_ID and the automation's secrets as variables.\n2. It MUST report its result with `require('telvoro-result').writeResult(...)` (see \"The result\" below) - only the values the task asks for; it exits 0 on success and non-zero on failure, with a clear message.\n3. Test it once exactly that way (set TELVORO_RUN_DIR to a test folder inside {1}); fix it until it works. Do not accept empty results silently (e.g. a browser task that found nothing).\n4. After the FINAL successful test, copy that test folder's result.json and result.html into this training run's folder {} (e.g. `cp <test folder>/result.json <test folder>/result.html {2}/`), so this run shows the same clean result. Your explanation of what was built belongs in the final summary only, never in those files.\n5. That path is the only valid place for execution.js - never write it elsewhere.\n";
constexpr std::string_view kCodeFirst =
    "\n## Code first, AI only where language is needed\n- Do every deterministic step in plain code: the browser via Playwright, files, HTTP requests, parsing structured data (HTML, JSON, CSV), arithmetic, sorting, filtering, formatting.\n";
constexpr std::string_view kAiHelperClaude =
    "- ONLY for a step that needs language understanding (summarise, classify, write or rephrase a text for people, translate, extract facts from free text) call the AI helper:\n`const { ask } = require('telvoro-ai'); const text = await ask('<instruction>', data);` - it returns plain text (one answer of the automation's execution model, no tools, 180 s at most) and throws on failure. `data` is a string or any JSON value; keep it to what the step needs. Ask for JSON in the instruction when the script parses the answer, and check it.\n- Never call any AI CLI or AI API directly from execution.js - only through `telvoro-ai`. Never use it for something code can do.\n";
constexpr std::string_view kAiHelperOther =
    "- AI steps in later runs (the `telvoro-ai` helper) need Claude Code; this automation uses another CLI, so do every step in code. If a step cannot be done without language understanding, make execution.js fail with a clear message naming that step.\n";
// The file described here is read back by execution_info, which expects a boolean needsAi and a
// steps array of strings or of objects with a description.
constexpr std::string_view kAiStepsFile =
    "- At the end write {}/{} = {\"needsAi\": true|false, \"steps\": [\"short description of each step that calls telvoro-ai\", ...]} (needsAi false and an empty list when the script uses no AI). It is shown to the user.\n";
constexpr std::string_view kAgenticDeliver =
    "\n## What to deliver\nEvery later run starts the AI with the task above in the working folder. Prepare what those runs need there (scripts, a NOTES.md with how the task is done best, test data), try the task once, and fix what fails.\n";
constexpr std::string_view kRules =
    "\n## Rules\n- Stay inside the working and output folders; never change shell settings or anything system-wide.\n- A single tool call may take at most 180 s; retry an operation at most 3 times; mark a resource that does not load within 60 s as unavailable instead of waiting.\n- Keep a short log in the working folder's logbook.md: date and what changed, in plain words.\n- End with a short summary: what was built or changed and how it was tested.\n";
constexpr std::string_view kFeedbackHead =
    "\n## Feedback to apply (from the user)\n";
constexpr std::string_view kAccessSection =
    "\n## Access (project)\n{}\n";
// The braces of the proxy sample stay intact since this text reaches fill as a value, not as the
// pattern.
constexpr std::string_view kAccessClaudeSandbox =
    "- Commands run in a sandbox: you may write only in the working, output and run folders and temp; everything else is read-only. Network goes through the proxy in HTTPS_PROXY: launch Playwright with `proxy: { server: process.env.HTTPS_PROXY }` when that variable is set (later runs have no proxy and no such variable).";
constexpr std::string_view kAccessEditsOnly =
    "- Shell commands are not available in this run (this device cannot confine them); create and edit files with the file tools, only in the working, output and run folders.";
constexpr std::string_view kAccessConfined =
    "- Commands and file writes are confined: you may write only in the working, output and run folders and temp; everything else is read-only (writes there fail with \"Operation not permitted\" - do not retry them).";
// Fills "{}" in turn and "{0}".."{9}" by position; every other brace stays,
// and filled values are never scanned again.
std::string fill(std::string_view pattern, std::initializer_list<std::string_view> values) {
    // The views may point into temporaries of the calling expression, which live until that
    // expression ends; the returned string has its own storage.
    const std::vector<std::string_view> args(values);
    std::string out;
    std::size_t next = 0;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == '{' && i + 1 < pattern.size()) {
            // {} takes the next value and stays as text when none are left. {0} does not move that
            // position: "{} {0} {}" with a and b gives "a a b".
            if (pattern[i + 1] == '}' && next < args.size()) {
                out += args[next++];
                ++i;
                continue;
            }
            const char digit = pattern[i + 1];
            if (digit >= '0' && digit <= '9' && i + 2 < pattern.size() && pattern[i + 2] == '}' &&
                static_cast<std::size_t>(digit - '0') < args.size()) {
                out += args[static_cast<std::size_t>(digit - '0')];
                i += 2;
                continue;
            }
        }
        out += pattern[i];
    }
    return out;
}

// Returns a reference into the object, or to a shared null when it is no object or lacks the key.
// The object must outlive the reference, so do not pass a temporary.
const Json& member_or_null(const Json& object, const char* key) {
    static const Json null;
    if (!object.is_object()) return null;
    const auto it = object.find(key);
    return it != object.end() ? *it : null;
}

// A missing or null cli counts as Claude; a value of another type than string does not.
bool uses_claude_helper(const Json& automation) {
    const Json& cli = member_or_null(automation, "cli");
    return cli.is_null() || (cli.is_string() && cli.get_ref<const std::string&>() == "claude");
}

}  // namespace

// Scans once from left to right and does not look at inserted values again. With city = "Ulm", the
// text "Price {{ city }} {{x}}" has open = 6 and close = 14, so the name is trimmed to "city" and
// at moves to 16. x is unknown, and the result is "Price Ulm {{x}}".
std::string expand_placeholders(std::string_view text, const Json& variables, std::string_view input) {
    std::string out;
    std::size_t at = 0;
    while (at < text.size()) {
        const auto open = text.find("{{", at);
        if (open == std::string_view::npos) break;
        const auto close = text.find("}}", open + 2);
        // On either break the rest from at on, including an unclosed {{, is added unchanged after
        // the loop.
        if (close == std::string_view::npos) break;
        out.append(text.substr(at, open - at));
        const std::string_view name = trim(text.substr(open + 2, close - open - 2));
        // input is tested first, so a variable of that name has no effect.
        if (name == "input") {
            out.append(input);
        } else if (const Json& value = member_or_null(variables, std::string(name).c_str()); value.is_string()) {
            out.append(value.get_ref<const std::string&>());
        } else {
            // Unknown names and values that are not strings keep the placeholder as written,
            // blanks included.
            out.append(text.substr(open, close + 2 - open));
        }
        at = close + 2;
    }
    out.append(text.substr(std::min(at, text.size())));
    return out;
}

// Placeholders are expanded before the text goes through fill, and the same variables and input
// apply to the main prompt and to each sub-agent's text.
std::string build_task_text(const Json& automation, std::string_view input) {
    const Json& variables = member_or_null(automation, "variables");
    std::string task = expand_placeholders(text_member(automation, "prompt"), variables, input);
    const Json& prompts = member_or_null(automation, "agentPrompts");
    if (text_member(automation, "agentType") == "multi" && prompts.is_object() && !prompts.empty()) {
        task += kSubAgentsHead;
        for (const auto& [name, value] : prompts.items()) {  // Json keeps its names in ascending order
            // An entry that is not a string still gets its heading, with an empty text.
            const std::string expanded =
                expand_placeholders(value.is_string() ? value.get<std::string>() : std::string(), variables, input);
            task += fill(kSubAgent, {name, expanded});
        }
    }
    return task;
}

// Lists the automations whose id occurs in the executor's prompt; for other agent types the store
// is not read. The raw prompt is searched, before placeholders are replaced, so an id that comes
// in through a variable is not found.
std::string automations_section(const Json& automation, const fs::path& automations_dir) {
    if (text_member(automation, "agentType") != "executor") return {};
    const std::string own_id = text_member(automation, "id");
    const std::string prompt = text_member(automation, "prompt");
    std::string lines;
    // Read one at a time: only the lines of those the prompt names are kept.
    each_automation_in_order(automations_dir, [&](const Json& other) {
        const Json& id = member_or_null(other, "id");
        // The automation's own id is skipped, so it is not offered to itself as one to run.
        if (!id.is_string() || id.get_ref<const std::string&>() == own_id ||
            prompt.find(id.get_ref<const std::string&>()) == std::string::npos) {
            return;
        }
        const fs::path program = automations_dir / id.get<std::string>() / "output" / "execution.js";
        // Looked at as the home's owner, whose tool reads the prompt: a link
        // planted on the way tells nothing of a folder the owner cannot see.
        std::error_code ec;
        // If acting as the owner fails, the program counts as not trained without being looked at.
        const auto acting = act_in_store_folder(automations_dir);
        const bool trained = acting && fs::exists(program, ec);
        lines += fill(kAutomationLine, {id.get_ref<const std::string&>(), text_member(other, "name"), program.string(),
                                        trained ? "" : kNotTrained});
    });
    // With no lines the heading is left out too, so the prompt does not announce an empty list.
    return lines.empty() ? std::string() : std::string(kAutomationsHead) + lines;
}

// The common rules come first, then the part for the kind of run. The run folder is used only for
// an execution; the training text is added as it is, without fill.
std::string result_section(std::string_view run_folder, bool training) {
    std::string section(kResultSection);
    section += training ? std::string(kResultTraining) : fill(kResultExecute, {run_folder});
    return section;
}

// Order: task, automations it may run, run context, result rules and, last, the input if it still
// needs a place.
std::string build_execute_prompt(const Json& automation, std::string_view input, const PromptFolders& folders,
                                 const fs::path& automations_dir) {
    std::string prompt = build_task_text(automation, input);
    prompt += automations_section(automation, automations_dir);
    prompt += fill(kRunContext, {text_member(automation, "name"), folders.work});
    prompt += result_section(folders.run, false);
    // The raw prompt is tested, since {{input}} is already replaced in the built text. Prompt
    // "Check prices" with input "Ulm" gets an input section; "Check prices in {{input}}" does not,
    // as Ulm already stands in the task. Blank input adds nothing.
    if (!trim(input).empty() && text_member(automation, "prompt").find("{{input}}") == std::string::npos) {
        prompt += fill(kInputSection, {input});
    }
    return prompt;
}

std::string build_training_prompt(const Json& automation, const PromptFolders& folders,
                                  const std::vector<std::string>& feedback, const fs::path& automations_dir) {
    // Passing "{{input}}" as the input keeps that placeholder in the task, while the other
    // variables are still replaced by their values.
    std::string prompt = fill(kTrainingHead, {text_member(automation, "name"), build_task_text(automation, "{{input}}")});
    prompt += automations_section(automation, automations_dir);
    prompt += fill(kWhere, {folders.work, folders.output, folders.framework});
    // Only the exact value replay asks for a program; another or missing runStyle takes the
    // agentic text, with no result or AI helper section.
    if (text_member(automation, "runStyle") == "replay") {
        // The order must match kReplayDeliver, whose {0} to {2} refer to it.
        prompt += fill(kReplayDeliver, {folders.output, folders.work, folders.run});
        prompt += result_section(folders.run, true);
        prompt += kCodeFirst;
        prompt += uses_claude_helper(automation) ? kAiHelperClaude : kAiHelperOther;
        // The file name must stay the one that execution_info reads.
        prompt += fill(kAiStepsFile, {folders.output, "ai-steps.json"});
    } else {
        prompt += kAgenticDeliver;
    }
    prompt += kRules;
    if (!feedback.empty()) {
        prompt += kFeedbackHead;
        for (const std::string& text : feedback) prompt += fill("- {}\n", {trim(text)});
    }
    return prompt;
}

// Several mode names share one text. An unknown or empty mode gives an empty string, so no heading
// appears either.
std::string access_section(std::string_view access_mode) {
    std::string_view body;
    if (access_mode == "claude-sandbox") {
        body = kAccessClaudeSandbox;
    } else if (access_mode == "edits-only" || access_mode == "gemini-auto-edit") {
        body = kAccessEditsOnly;
    } else if (access_mode == "seatbelt" || access_mode == "codex-sandbox") {
        body = kAccessConfined;
    } else {
        return {};
    }
    return fill(kAccessSection, {body});
}

}  // namespace telvoro
