#include "automation/framework/helper_packages.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/json.h"
#include "fakes/temp_dir.h"
#include "platform/process.h"

namespace telvoro {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

std::optional<fs::path> real_node() {
    for (const char* candidate : {"/usr/bin/node", "/usr/local/bin/node"}) {
        if (::access(candidate, X_OK) == 0) return fs::path(candidate);
    }
    return std::nullopt;
}

ino_t inode_of(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

TEST(HelperPackages, AreWrittenOnceAndLeftAloneWhenUnchanged) {
    TempDir root("helper-packages");
    const fs::path modules = root / "node_modules";
    ASSERT_TRUE(write_ai_helper_package(modules));
    ASSERT_TRUE(write_result_helper_package(modules));
    const Json package = Json::parse(testing::slurp(modules / "telvoro-ai" / "package.json"));
    EXPECT_EQ(package, Json::parse(R"({"description": "Written by the Telvoro agent - AI steps of trained automations. Do not edit.",
        "main": "index.js", "name": "telvoro-ai", "private": true, "version": "1.0.0"})"));
    const std::string index = testing::slurp(modules / "telvoro-result" / "index.js");
    EXPECT_TRUE(index.starts_with("// telvoro-result 1 - ")) << index.substr(0, 60);
    EXPECT_EQ(index.find("__VERSION__"), std::string::npos);
    EXPECT_EQ(index.find("__CSS__"), std::string::npos);

    const ino_t before = inode_of(modules / "telvoro-ai" / "index.js");
    ASSERT_TRUE(write_ai_helper_package(modules));
    EXPECT_EQ(inode_of(modules / "telvoro-ai" / "index.js"), before) << "an unchanged file is not replaced";
    auto again = write_helper_package(modules / "telvoro-ai", testing::slurp(modules / "telvoro-ai" / "package.json"),
                                      ai_helper_index_js());
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again);

    // One edited file is enough for both to be written again.
    testing::put(modules / "telvoro-ai" / "index.js", "// edited\n");
    ASSERT_TRUE(write_ai_helper_package(modules));
    EXPECT_EQ(testing::slurp(modules / "telvoro-ai" / "index.js"), ai_helper_index_js());
}

// A trained program run by the real node, with the helpers on NODE_PATH and a
// stand-in claude that records what it was given.
class TrainedProgram : public ::testing::Test {
protected:
    void SetUp() override {
        node_ = real_node();
        if (!node_) GTEST_SKIP() << "node is not installed (Debian package nodejs)";
        ASSERT_TRUE(write_ai_helper_package(root_ / "node_modules"));
        ASSERT_TRUE(write_result_helper_package(root_ / "node_modules"));
        fake_claude("echo '  The answer is 42  '");
    }

    void fake_claude(std::string_view body) {
        const fs::path path = root_ / "claude";
        testing::put(path, "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" + (root_ / "args").string() + "\"\ncat > \"" +
                               (root_ / "stdin").string() + "\"\nenv > \"" + (root_ / "env").string() + "\"\n" +
                               std::string(body) + "\n");
        fs::permissions(path, fs::perms::owner_all);
    }

    CaptureResult run(std::string_view program, std::map<std::string, std::string> env = {}) {
        testing::put(root_ / "program.js", program);
        SpawnOptions options;
        options.program = node_->string();
        options.args = {(root_ / "program.js").string()};
        options.clear_env = true;
        options.set_env = {{"PATH", "/usr/bin:/bin"},
                           {"NODE_PATH", (root_ / "node_modules").string()},
                           {"TELVORO_AI_EXECUTABLE", (root_ / "claude").string()},
                           {"TELVORO_RUN_DIR", (root_ / "run").string()},
                           {"CLAUDECODE", "1"},
                           {"LANG", "de_DE.UTF-8"}};
        for (auto& [name, value] : env) options.set_env[name] = value;
        auto result = run_piped(options, {}, std::chrono::milliseconds(20000));
        EXPECT_TRUE(result) << (result ? "" : result.error().message);
        return result ? *result : CaptureResult{};
    }

    TempDir root_{"trained-program"};
    std::optional<fs::path> node_;
};

constexpr const char* kAskAndWrite = R"js(
const { ask } = require('telvoro-ai');
const { writeResult } = require('telvoro-result');
ask('  Sum the prices  ', { prices: [1, 2] }).then((answer) => {
  const paths = writeResult({ title: ' Prices ', values: [
    { label: 'Answer', value: answer },
    { label: 'Total', value: 3113, decimals: 2, unit: 'EUR' },
    { label: 'Count', value: 42 },
    { label: 'Down', value: -1.5, signed: true },
    { label: 'Up', value: 2, signed: true },
    { label: 'Empty', value: null },
  ], table: { columns: ['Shop', 'Price'], rows: [['<A&B>', 1.5]] }, note: 'checked' });
  console.log(JSON.stringify(paths));
}).catch((error) => { console.log('ERR ' + error.message); process.exit(3); });
)js";

TEST_F(TrainedProgram, AsksTheAiToolAndWritesItsResult) {
    const CaptureResult done = run(kAskAndWrite, {{"TELVORO_AI_MODEL", "sonnet"}});
    ASSERT_EQ(done.status.code, 0) << done.out << done.err;
    EXPECT_EQ(testing::slurp(root_ / "args"),
              "-p\n--output-format\ntext\n--tools\n\n--strict-mcp-config\n--no-session-persistence\n"
              "--permission-mode\ndefault\n--model\nsonnet\n");
    EXPECT_EQ(testing::slurp(root_ / "stdin"),
              "You are one text step inside an unattended automation. Nobody reads questions. Answer with the "
              "requested result only - no preamble, no follow-up offers.\n\n## Instruction\nSum the prices\n\n"
              "## Data\n{\n  \"prices\": [\n    1,\n    2\n  ]\n}\n");
    EXPECT_EQ(testing::slurp(root_ / "env").find("CLAUDECODE="), std::string::npos);

    const Json result = Json::parse(testing::slurp(root_ / "run" / "result.json"));
    EXPECT_EQ(result["ok"], true);
    EXPECT_EQ(result["title"], "Prices");
    EXPECT_EQ(result["lang"], "de-DE");
    const Json& values = result["values"];
    EXPECT_EQ(values[0]["value"], "The answer is 42");
    EXPECT_EQ(values[1]["display"], "3.113,00");
    EXPECT_EQ(values[1]["decimals"], 2);
    EXPECT_EQ(values[1]["unit"], "EUR");
    EXPECT_EQ(values[2]["display"], "42");
    EXPECT_EQ(values[3]["display"], "-1,50");
    EXPECT_EQ(values[4]["display"], "+2");
    EXPECT_EQ(values[5]["display"], "\u2013");
    EXPECT_EQ(result["table"]["rows"][0][0], "<A&B>");
    EXPECT_TRUE(result["measuredAt"].is_string());

    const std::string html = testing::slurp(root_ / "run" / "result.html");
    EXPECT_TRUE(html.starts_with("<!doctype html>\n<html lang=\"de-DE\">")) << html.substr(0, 80);
    EXPECT_NE(html.find("<div class=\"val\"><div class=\"lbl\">Total</div><div class=\"num\">3.113,00<span "
                        "class=\"unit\">EUR</span></div></div>"),
              std::string::npos)
        << html;
    EXPECT_NE(html.find("<td>&lt;A&amp;B&gt;</td><td class=\"n\">1,50</td>"), std::string::npos) << html;
    EXPECT_NE(html.find("<p class=\"note\">checked</p>"), std::string::npos);
    EXPECT_NE(html.find("<footer><time datetime=\""), std::string::npos);
}

TEST_F(TrainedProgram, RefusalsAndFailures) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> env;
        const char* claude;
        const char* program;
        const char* printed;
        bool tool_started;
    };
    const char* ask = "require('telvoro-ai').ask('x').then(console.log, (e) => console.log('ERR ' + e.message));";
    const std::vector<Case> cases = {
        {"codex is refused before anything starts", {{"TELVORO_AI_CLI", "codex"}}, "exit 0", ask,
         "ERR telvoro-ai: AI steps need Claude Code; this automation runs with codex. Choose Claude as the "
         "automation's CLI on this device.\n",
         false},
        {"no executable", {{"TELVORO_AI_EXECUTABLE", "  "}}, "exit 0", ask,
         "ERR telvoro-ai: Claude Code was not found for this run (TELVORO_AI_EXECUTABLE is empty)\n", false},
        {"an option for a model", {{"TELVORO_AI_MODEL", "--evil"}}, "exit 0", ask,
         "ERR telvoro-ai: invalid model name\n", false},
        {"a blank instruction", {}, "exit 0",
         "require('telvoro-ai').ask('  ').then(console.log, (e) => console.log('ERR ' + e.message));",
         "ERR telvoro-ai: ask() needs an instruction\n", false},
        {"the tool fails", {}, "echo 'partial'; echo 'rate limited' >&2; exit 7", ask,
         "ERR telvoro-ai: claude ended with exit code 7: rate limited\n", true},
        {"writeResult without values writes nothing", {}, "exit 0",
         "try { require('telvoro-result').writeResult({ title: 't' }); } catch (e) { console.log('ERR ' + e.message); }",
         "ERR telvoro-result: values must be a non-empty list of {label, value}\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(root_ / "args");
        fake_claude(c.claude);
        const CaptureResult done = run(c.program, c.env);
        EXPECT_EQ(done.out, c.printed) << done.err;
        EXPECT_EQ(fs::exists(root_ / "args"), c.tool_started);
        EXPECT_FALSE(fs::exists(root_ / "run" / "result.json"));
    }
}

TEST_F(TrainedProgram, WriteFailureRecordsTheErrorAndAFailedPage) {
    const CaptureResult done = run(
        "require('telvoro-result').writeFailure(new Error(' site down '), { title: 'Prices' });", {{"LANG", "C"}});
    ASSERT_EQ(done.status.code, 0) << done.err;
    const Json result = Json::parse(testing::slurp(root_ / "run" / "result.json"));
    EXPECT_EQ(result["ok"], false);
    EXPECT_EQ(result["error"], "site down");
    EXPECT_EQ(result["lang"], "en");
    const std::string html = testing::slurp(root_ / "run" / "result.html");
    EXPECT_NE(html.find("<p class=\"status bad\"><span class=\"dot\"></span>Failed</p>"), std::string::npos) << html;

    run("require('telvoro-result').writeFailure('kaputt', { title: 'Preise', lang: 'de' });");
    EXPECT_NE(testing::slurp(root_ / "run" / "result.html").find("Fehlgeschlagen"), std::string::npos);
}

}  // namespace
}  // namespace telvoro
