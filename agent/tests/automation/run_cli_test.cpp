#include "automation/runs/run_cli.h"

#include <gtest/gtest.h>

#include "automation/runs/run_access.h"
#include "base/json.h"
#include "fakes/temp_dir.h"

namespace telvoro {
namespace run_cli_test {

namespace fs = std::filesystem;
using testing::TempDir;

Json json(std::string_view text) { return parse_json(text).value(); }

// The owner's execute bit is set as well as the content, so the file can pass for an installed
// program.
void make_tool(const fs::path& path) {
    fs::create_directories(path.parent_path());
    testing::put(path, "#!/bin/sh\n");
    fs::permissions(path, fs::perms::owner_all);
}

ToolSearchDirs dirs_of(std::vector<fs::path> first) { return ToolSearchDirs{std::move(first), {}}; }

TEST(RunCli, ResolveRunCli) {
    TempDir root("cli-resolve");
    make_tool(root / "bin/claude");
    make_tool(root / "bin/codex");
    const auto dirs = dirs_of({root / "bin"});

    auto capital = resolve_run_cli(dirs, json(R"({"cli": "Claude"})"));
    ASSERT_TRUE(capital);
    EXPECT_EQ(capital->tool, AiCli::Claude);
    // An empty "executable" counts as no choice: the tool is looked up by name in the search
    // directories.
    auto codex = resolve_run_cli(dirs, json(R"({"cli": "codex", "executable": ""})"));
    ASSERT_TRUE(codex);
    EXPECT_EQ(codex->path, (root / "bin/codex").native());

    // A chosen path that is missing gives 409 even though bin/claude exists here; there is no
    // fallback to the installed copy.
    EXPECT_EQ(resolve_run_cli(dirs, json(R"({"cli": "claude", "executable": "/opt/x/claude"})")).error(),
              (ApiError{409, "AUTOMATION-NOT-READY", "the chosen claude executable is no longer on this device"}));
    EXPECT_EQ(resolve_run_cli(dirs, json(R"({"cli": "gemini"})")).error(),
              (ApiError{409, "AUTOMATION-NOT-READY", "gemini is not installed for the Telvoro service user"}));
}

TEST(RunAccess, ModelsAndLevels) {
    // Model names are trimmed, so " m " becomes "m", and an empty training model means none.
    const RunModels models = pick_run_model(json(R"({"model": " m ", "trainingModel": ""})"));
    EXPECT_EQ(models.training, std::nullopt);
    EXPECT_EQ(models.execution, "m");
    // An executionModel of the wrong type gives no model at all; it does not fall back to the
    // general "m".
    EXPECT_EQ(pick_run_model(json(R"({"model": "m", "executionModel": 5})")).execution, std::nullopt);

    EXPECT_EQ(run_access_level(json(R"({})")), RunAccessLevel::None);
    EXPECT_EQ(run_access_level(json(R"({"access": null})")), RunAccessLevel::None);
    EXPECT_EQ(run_access_level(json(R"({"access": " full "})")), RunAccessLevel::Full);
    EXPECT_EQ(run_access_level(json(R"({"access": "project"})")), RunAccessLevel::Project);
}

TEST(RunAccess, ConfinementByToolVersionAndSandbox) {
    struct Case {
        AiCli tool;
        const char* access;
        std::optional<std::string_view> version;
        bool sandbox;
        AccessMode mode;
        const char* note_start;  // nullptr: no note
    };
    // Without a sandbox, Claude project runs drop to edits-only, and the version picks the note:
    // 2.1.82, an unreadable "x.1" and a missing version share one wording, while 2.1.83 and the
    // two-part "2.2" get the other.
    const std::vector<Case> cases = {
        {AiCli::Claude, "full", std::nullopt, false, AccessMode::Full, nullptr},
        {AiCli::Codex, "project", std::nullopt, false, AccessMode::CodexSandbox, nullptr},
        {AiCli::Gemini, "project", std::nullopt, false, AccessMode::GeminiAutoEdit, "Gemini runs with auto_edit"},
        {AiCli::Claude, "project", "2.1.82", true, AccessMode::Seatbelt, nullptr},
        {AiCli::Claude, "project", "2.1.82", false, AccessMode::EditsOnly, "Claude Code 2.1.82 on this device cannot"},
        {AiCli::Claude, "project", "2.1.83", false, AccessMode::EditsOnly, "Claude Code 2.1.83 cannot confine commands on this device - "},
        {AiCli::Claude, "project", "2.2", false, AccessMode::EditsOnly, "Claude Code 2.2 cannot confine"},
        {AiCli::Claude, "project", "x.1", false, AccessMode::EditsOnly, "Claude Code x.1 on this device cannot"},
        {AiCli::Claude, "project", std::nullopt, false, AccessMode::EditsOnly, "Claude Code (unknown version) on this"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version.value_or("none"));
        const CliConfinement got = check_cli_confinement(c.tool, c.access, c.version, c.sandbox);
        EXPECT_EQ(got.mode, c.mode);
        EXPECT_EQ(got.access, c.access);
        if (c.note_start == nullptr) {
            EXPECT_EQ(got.note, std::nullopt);
        } else {
            ASSERT_TRUE(got.note);
            EXPECT_TRUE(got.note->starts_with(c.note_start)) << *got.note;
        }
    }
    // A confinement without a note still writes accessNote, as null, so the key is present in the
    // record.
    Json record = Json::object();
    resolve_run_access(check_cli_confinement(AiCli::Codex, "project", std::nullopt, false), record);
    EXPECT_EQ(record, json(R"({"access": "project", "accessMode": "codex-sandbox", "accessNote": null})"));
}

}  // namespace run_cli_test
}  // namespace telvoro
