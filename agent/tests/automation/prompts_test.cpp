/*
 * Checks the text an AI tool is given for a run or a training: each test hands a small automation
 * as JSON to one builder and compares the returned string whole, by its start and end, or by
 * fragments. The folders in kFolders are only expected to reappear in that text. The tests on
 * named automations lay real files in a temporary store instead, because whether an automation
 * counts as trained depends on its output/execution.js. The tests share only constants, so their
 * order does not matter.
 */
#include "automation/runs/prompts.h"

#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "automation/linked_output_store.h"
#include "base/json.h"
#include "fakes/temp_dir.h"

namespace telvoro {
namespace prompts_test {

namespace fs = std::filesystem;
using testing::TempDir;

// The result is unwrapped without a check, so the text passed in has to be valid JSON.
Json json(std::string_view text) { return parse_json(text).value(); }

// In order the working, output, run and framework folder, as the expected texts show. The four
// differ, so a builder that swaps two of them prints a wrong path and fails a comparison.
const PromptFolders kFolders{"/h/work", "/h/output", "/h/runs/r-1", "/h/framework"};

TEST(Placeholders, ExpandInputAndTextVariablesOnly) {
    const Json variables = json(R"({"city": "Bern", "n": 5})");
    EXPECT_EQ(expand_placeholders("Check {{city}} for {{input}}", variables, "rain"), "Check Bern for rain");
    // Spaces inside the braces do not stop a match, so the spaced city becomes Bern. An unknown
    // name (town) and a variable that is not text (n is the number 5) stay exactly as written.
    EXPECT_EQ(expand_placeholders("{{ town }} {{n}} {{ city }}", variables, "x"), "{{ town }} {{n}} Bern");
    // An opening without its closing braces is copied through, and the placeholder before it is
    // still filled.
    EXPECT_EQ(expand_placeholders("a {{city}} {{open", variables, ""), "a Bern {{open");
    // A filled value is not expanded again.
    EXPECT_EQ(expand_placeholders("{{input}}", variables, "{{city}}"), "{{city}}");
}

TEST(TaskText, SubAgentsOnlyForMultiWithPrompts) {
    // The prompts are written with "b writer" first but come out by key, "a reader" first. The
    // number 5 is no prompt text, so that role keeps its heading over an empty line.
    const Json multi = json(R"({"prompt": "Do {{input}}", "agentType": "multi",
        "agentPrompts": {"b writer": "Write {{input}}", "a reader": 5}})");
    EXPECT_EQ(build_task_text(multi, "it"),
              "Do it\n\n## Sub-agents\nWork as a team of these sub-agents (delegate to sub-agents where your CLI "
              "can; otherwise take each role in turn):\n\n### a reader\n\n\n### b writer\nWrite it\n");
    // An empty set of prompts adds no heading either: the task is the bare prompt. Below, a prompt
    // that is not text counts as empty.
    EXPECT_EQ(build_task_text(json(R"({"prompt": "x", "agentType": "multi", "agentPrompts": {}})"), ""), "x");
    EXPECT_EQ(build_task_text(json(R"({"prompt": 5})"), ""), "");
}

TEST(ExecutePrompt, SectionsInOrder) {
    TempDir dir("prompts-exec");
    const Json automation = json(R"({"name": "Weather", "prompt": "Check {{city}} for {{input}}",
        "variables": {"city": "Bern"}})");
    const std::string prompt = build_execute_prompt(automation, "rain", kFolders, dir.path());
    const std::string expected_head =
        "Check Bern for rain\n\n## Run context (Telvoro automation)\n- This is an unattended run of the automation "
        "\"Weather\"; nobody answers questions - decide sensibly and finish.\n- Your working folder /h/work is kept "
        "between runs (keep notes for later runs in NOTES.md there).\n- End with a short summary of the outcome (it "
        "is shown as this run's summary, under Details).\n\n## The result (what the user sees)\n";
    EXPECT_EQ(prompt.substr(0, expected_head.size()), expected_head);
    const std::string expected_tail =
        "- Run it with node (e.g. `node -e \"require('telvoro-result').writeResult({...})\"` with TELVORO_RUN_DIR "
        "set) - the run folder is /h/runs/r-1. If you cannot run commands, write /h/runs/r-1/result.json yourself in "
        "exactly that shape ({\"title\", \"values\": [{\"label\", \"value\", \"unit\"}]}) and no result.html - the "
        "agent renders it.\n";
    // Without this stop a prompt shorter than the tail would make the unsigned subtraction below
    // wrap, and substr would throw instead of reporting a mismatch.
    ASSERT_GE(prompt.size(), expected_tail.size());
    EXPECT_EQ(prompt.substr(prompt.size() - expected_tail.size()), expected_tail);  // no input section: {{input}} used

    const Json plain = json(R"({"name": "N", "prompt": "Summarise"})");
    // This prompt has no input placeholder, so the input gets a section of its own at the end,
    // with its outer spaces kept.
    const std::string with_input = build_execute_prompt(plain, " the log ", kFolders, dir.path());
    EXPECT_TRUE(with_input.ends_with("agent renders it.\n\n## Input for this run\n the log \n"));
    // Input of nothing but spaces counts as none, so the section is left out.
    EXPECT_TRUE(build_execute_prompt(plain, "  ", kFolders, dir.path()).ends_with("agent renders it.\n"));
}

TEST(TrainingPrompt, ReplayAndAgenticDeliverables) {
    TempDir dir("prompts-train");
    const Json replay = json(R"({"name": "W", "prompt": "Get {{input}}", "runStyle": "replay", "cli": "codex"})");
    // The two strings in braces are the feedback. The first has outer spaces, which are trimmed in
    // the list at the end of the prompt. The task's input placeholder stays unfilled, since a
    // training builds for inputs still to come.
    const std::string prompt = build_training_prompt(replay, kFolders, {" faster please ", "x"}, dir.path());
    EXPECT_TRUE(prompt.starts_with("# Telvoro automation training\n\nYou build or improve the automation \"W\" on this "
                                   "device. Nobody answers questions during this run - decide sensibly, then "
                                   "finish.\n\n## The task the automation does\nGet {{input}}\n\n## Where\n"
                                   "- Working folder (kept between runs, yours): /h/work\n- Output folder: /h/output\n"
                                   "- Node packages of the automation framework: /h/framework/node_modules"));
    EXPECT_NE(prompt.find("1. Write the program /h/output/execution.js (Node.js). Later runs start it as:\n`node "
                          "/h/output/execution.js \"<input>\"` in /h/work, with"),
              std::string::npos);
    EXPECT_NE(prompt.find("copy that test folder's result.json and result.html into this training run's folder "
                          "/h/runs/r-1 (e.g. `cp <test folder>/result.json <test folder>/result.html /h/runs/r-1/`)"),
              std::string::npos);
    // The automation names codex as its CLI, so the prompt has this note. The one built further
    // down names no CLI and gets the telvoro-ai example instead.
    EXPECT_NE(prompt.find("need Claude Code; this automation uses another CLI"), std::string::npos);
    EXPECT_NE(prompt.find("- At the end write /h/output/ai-steps.json = {\"needsAi\": true|false, \"steps\": "),
              std::string::npos);
    EXPECT_TRUE(prompt.ends_with("## Feedback to apply (from the user)\n- faster please\n- x\n"));
    // A heading that is not found gives npos, the largest value. The ends_with above has already
    // proved that the feedback heading is there, so a missing earlier heading sorts after it and
    // fails the check.
    const auto order = {prompt.find("## Where"), prompt.find("## What to deliver"), prompt.find("## The result"),
                        prompt.find("## Code first"), prompt.find("## Rules"), prompt.find("## Feedback")};
    EXPECT_TRUE(std::ranges::is_sorted(order));

    // Empty feedback leaves out the whole section, heading included.
    const std::string claude = build_training_prompt(json(R"({"name": "W", "runStyle": "replay"})"), kFolders, {}, dir.path());
    EXPECT_NE(claude.find("const { ask } = require('telvoro-ai');"), std::string::npos);
    EXPECT_EQ(claude.find("## Feedback"), std::string::npos);

    const std::string agentic = build_training_prompt(json(R"({"name": "W", "runStyle": "agentic"})"), kFolders, {}, dir.path());
    EXPECT_NE(agentic.find("\n## What to deliver\nEvery later run starts the AI with the task above in the working "
                           "folder."),
              std::string::npos);
    // An agentic automation has no program to build, so the file name may not appear anywhere in
    // its prompt, not even in the rules.
    EXPECT_EQ(agentic.find("execution.js"), std::string::npos);
}

TEST(AutomationsSection, OnlyNamedOtherAutomationsOfAnExecutor) {
    TempDir dir("prompts-executor");
    testing::put(dir / "a-000001" / "automation.json", R"({"id": "a-000001", "name": "Prices"})");
    // An empty file is enough to count as trained: its presence decides, not its content. a-000002
    // gets no output folder and so is listed as untrained.
    testing::put(dir / "a-000001" / "output" / "execution.js", "");
    testing::put(dir / "a-000002" / "automation.json", R"({"id": "a-000002", "name": "News"})");
    testing::put(dir / "a-000003" / "automation.json", R"({"id": "a-000003", "name": "Unnamed"})");
    // The prompt names a-000002 before a-000001, and the list follows that order, not the store's.
    // a-000003 is in the store but not in the prompt, so it is left out.
    const Json executor = json(R"({"id": "a-000009", "agentType": "executor", "prompt": "run a-000002 then a-000001"})");
    const std::string section = automations_section(executor, dir.path());
    const std::string path = (dir / "a-000002" / "output" / "execution.js").string();
    EXPECT_EQ(section,
              "\n\n## Automations this one may run\nThe task names these automations of this device. A trained one is "
              "run without AI as `node <its execution.js> \"<input>\"` (results in its own folder):\n"
              "- a-000002 \"News\": " + path + " (not trained yet)\n- a-000001 \"Prices\": " +
                  (dir / "a-000001" / "output" / "execution.js").string() + "\n");
    // With no known id in the prompt there is no section at all, not a heading over an empty list.
    // The next check names a-000001 but lacks the executor type, which gives the same empty text.
    EXPECT_EQ(automations_section(json(R"({"id": "a-000009", "agentType": "executor", "prompt": "none"})"), dir.path()), "");
    EXPECT_EQ(automations_section(json(R"({"id": "a-000009", "prompt": "a-000001"})"), dir.path()), "");
}

// As root beside another user's home, whether a named automation is trained
// is what its owner can see: a link to a folder only root may read makes it
// untrained, a program of the owner's trained.
TEST(AutomationsSection, AsRootTheProgramsAreLookedAtAsTheHomesOwner) {
    if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
    TempDir root("prompts-as-owner");
    const fs::path dir = testing::store_with_a_linked_output(root.path());

    const Json executor = json(R"({"id": "a-000009", "agentType": "executor", "prompt": "a-000001, a-000002"})");
    const std::string section = automations_section(executor, dir);
    // The line break directly after the path is what proves "trained": an untrained entry would
    // have its remark in between.
    EXPECT_NE(section.find("\"Own\": " + (dir / "a-000001" / "output" / "execution.js").string() + "\n"),
              std::string::npos) << section;
    EXPECT_NE(section.find("\"Linked\": " + (dir / "a-000002" / "output" / "execution.js").string() +
                           " (not trained yet)\n"),
              std::string::npos) << section;
}

TEST(AccessSection, ByMode) {
    EXPECT_EQ(access_section("full"), "");
    // The two modes must give the same text, whatever it says, while full access above adds
    // nothing to the prompt.
    EXPECT_EQ(access_section("edits-only"), access_section("gemini-auto-edit"));
    EXPECT_EQ(access_section("seatbelt"),
              "\n## Access (project)\n- Commands and file writes are confined: you may write only in the working, "
              "output and run folders and temp; everything else is read-only (writes there fail with \"Operation not "
              "permitted\" - do not retry them).\n");
    EXPECT_TRUE(access_section("claude-sandbox").find("HTTPS_PROXY") != std::string::npos);
}

}  // namespace prompts_test
}  // namespace telvoro
