/*
 * Checks what is derived for display from an automation's settings and output folder: whether a
 * prompt seems to need AI or wider access, and whether a trained program exists and which AI steps
 * it has. Prompt hints depend on the text alone, while execution info reads files, so those tests
 * change the same folder step by step. The last test covers both being added to one automation.
 */
#include "automation/model/trained.h"

#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "automation/linked_output_store.h"
#include "automation/model/store.h"
#include "base/json.h"
#include "fakes/temp_dir.h"

namespace telvoro {
namespace trained_test {

namespace fs = std::filesystem;
using testing::TempDir;

Json json(std::string_view text) { return parse_json(text).value(); }

Json hint(std::string_view prompt) { return prompt_hint(Json{{"prompt", prompt}}); }

TEST(PromptHint, AiMatches) {
    struct Case {
        const char* prompt;
        std::vector<std::string> matches;
    };
    for (const Case& c : {
             // A verb split around its object is reported as one match, its two parts joined by an
             // ellipsis character.
             Case{"Fasse die Tabelle in drei Sätzen zusammen", {"Fasse \xE2\x80\xA6 zusammen"}},
             Case{"Summarize the log", {"Summarize"}},
             Case{"rewrite it, then Rewrite and write", {"rewrite", "write"}},  // one stem per word, case-blind once
             Case{"Das Ergebnis soll gut lesbar sein", {"gut lesbar"}},
             Case{"Übersetze den Text", {"Übersetze"}},
             Case{"fetch the price and store it", {}},
         }) {
        const Json h = hint(c.prompt);
        EXPECT_EQ(h["matches"], Json(c.matches)) << c.prompt;
        // The flag is true exactly when the list is not empty.
        EXPECT_EQ(h["needsAi"], !c.matches.empty()) << c.prompt;
    }
    // Matches in sub-agent prompts count too, and at most ten are kept.
    const Json many = prompt_hint(json(R"({"prompt": "write1 write2 write3 write4 write5 write6",
        "agentPrompts": {"b": "write7 write8 write9 write10 write11", "a": 5}})"));
    // There are eleven candidates. The main prompt's six come first, then "b" adds four before the
    // limit, so "write11" is dropped. The number under "a" is no text and adds nothing.
    ASSERT_EQ(many["matches"].size(), 10u);
    EXPECT_EQ(many["matches"][9], "write10");
}

TEST(PromptHint, AccessMatches) {
    struct Case {
        const char* prompt;
        std::vector<std::string> matches;
    };
    for (const Case& c : {
             // The path below ~/telvoro/automation is not reported. In the other cases a bare "C:"
             // is no path, "system wide" is reported with a hyphen, and brackets, commas or a
             // closing full stop around a path are not part of it.
             Case{"read /etc/hosts and ~/telvoro/automation/x", {"/etc/hosts"}},
             Case{"copy to C:\\Users, not C:", {"C:\\Users"}},
             Case{"make a system wide backup with sudo", {"system-wide", "backup", "sudo"}},
             Case{"look in (/var) and ~/notes.txt.", {"/var", "~/notes.txt"}},
             Case{"Installiere den Dienst", {"Installiere"}},
             Case{"nothing special here", {}},
         }) {
        const Json h = hint(c.prompt);
        EXPECT_EQ(h["accessMatches"], Json(c.matches)) << c.prompt;
        EXPECT_EQ(h["needsFullAccess"], !c.matches.empty()) << c.prompt;
    }
}

TEST(ExecutionInfo, FromTheOutputFolder) {
    TempDir dir("trained");
    const Json replay = json(R"({"runStyle": "replay"})");
    // Null means unknown: a replay automation without a program gives nothing to judge by. An
    // agentic one needs AI in any case.
    EXPECT_EQ(execution_info(replay, dir.path()), json(R"({"trained": false, "needsAi": null, "aiSteps": []})"));
    EXPECT_EQ(execution_info(json(R"({"runStyle": "agentic"})"), dir.path()),
              json(R"({"trained": false, "needsAi": true, "aiSteps": []})"));

    // From here on the folder holds a program, so the later checks differ only in what
    // ai-steps.json says.
    testing::put(dir / "execution.js", "// trained");
    Json steps = Json::array();
    for (int i = 0; i < 60; ++i) {
        // Six of the 60 entries are blank (3, 13, 23 and so on). They are dropped before the
        // limit, so 54 remain and 50 are kept.
        if (i % 10 == 3) {
            steps.push_back("   ");
        } else if (i == 0) {
            steps.push_back(std::string(300, 's'));
        } else if (i == 1) {
            steps.push_back(Json{{"description", " described "}});
        } else {
            steps.push_back("step " + std::to_string(i));
        }
    }
    testing::put(dir / "ai-steps.json", to_wire_json(Json{{"steps", steps}}));
    const Json info = execution_info(replay, dir.path());
    EXPECT_EQ(info["trained"], true);
    // The file sets no needsAi here, so the answer follows from there being steps.
    EXPECT_EQ(info["needsAi"], true);
    ASSERT_EQ(info["aiSteps"].size(), 50u);
    EXPECT_EQ(info["aiSteps"][0], std::string(200, 's'));
    EXPECT_EQ(info["aiSteps"][1], "described");
    EXPECT_EQ(info["aiSteps"][2], "step 2");
    // Entry 3 was blank, so entry 4 moves up into its place.
    EXPECT_EQ(info["aiSteps"][3], "step 4");

    testing::put(dir / "ai-steps.json", R"({"steps": ["a"], "needsAi": false})");
    // An explicit value in the file wins over the listed step.
    EXPECT_EQ(execution_info(replay, dir.path())["needsAi"], false);
    testing::put(dir / "ai-steps.json", R"([1])");
    // An array is not the expected object, so the answer goes back to unknown, although the
    // program is still there.
    EXPECT_EQ(execution_info(replay, dir.path())["needsAi"], nullptr);
}

// As root beside another user's home, "trained" is what the owner can see:
// an output folder linked to one only root may read holds no program.
TEST(ExecutionInfo, AsRootTheProgramIsLookedAtAsTheHomesOwner) {
    if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
    TempDir root("trained-as-owner");
    const fs::path dir = testing::store_with_a_linked_output(root.path());

    const Json replay = json(R"({"runStyle": "replay"})");
    EXPECT_EQ(execution_info(replay, dir / "a-000001" / "output")["trained"], true);
    EXPECT_EQ(execution_info(replay, dir / "a-000002" / "output")["trained"], false);
}

TEST(DerivedFields, AddedForValidIdsOnly) {
    TempDir dir("derived");
    const Json derived = with_derived_fields(dir.path(), json(R"({"id": "a-1", "prompt": "Summarize"})"));
    // Nothing has been written to the folder, and a missing output folder simply counts as not
    // trained.
    EXPECT_EQ(derived["execution"]["trained"], false);
    EXPECT_EQ(derived["promptHint"]["needsAi"], true);
    // The id becomes part of a path, and "../x" would lead out of the automations folder. Such an
    // entry gets no execution field.
    EXPECT_FALSE(with_derived_fields(dir.path(), json(R"({"id": "../x"})")).contains("execution"));
}

}  // namespace trained_test
}  // namespace telvoro
