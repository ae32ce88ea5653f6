// The lists of automations and of runs, and a run's file, as a caller without
// Owner access asks for them over definitions and records the home's user
// planted at their largest: what the answer holds while it is made is one
// entry at a time, and its bytes are those of the list built whole.

#include <algorithm>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "automation/api_fixture.h"
#include "automation/model/store.h"
#include "automation/runs/run_files.h"
#include "automation/runs/run_record.h"
#include "base/json.h"
#include "base/json_text.h"
#include "base/text.h"
#include "core/atomic_write.h"
#include "fakes/counted_allocations.h"
#include "fakes/temp_dir.h"

namespace telvoro {
namespace {

namespace fs = std::filesystem;
using testing::counted::PeakRise;

struct Made {
    std::string text;
    std::size_t peak = 0;  // the rise while it was made, its windows dropped as they came
};

// The route's answer, its body made as the writer makes it: once a window at
// a time, measured, and once whole, to compare.
Made ask(testing::ApiFixture& f, const std::string& path, QueryMap query = {}) {
    Made made;
    JsonAnswer answer;
    {
        const PeakRise rise;
        auto raw = f.raw("GET", path, "", CallerAccess::ReadOnly, std::move(query));
        EXPECT_TRUE(std::holds_alternative<JsonAnswer>(raw));
        if (!std::holds_alternative<JsonAnswer>(raw)) return made;
        answer = std::get<JsonAnswer>(std::move(raw));
        if (answer.pieces) {
            auto pieces = answer.pieces();
            for (bool more = true; more;) {
                std::string window;
                more = pieces(window, 65536);
            }
        }
        made.peak = rise.bytes();
    }
    made.text = answer.pieces ? testing::answer_text(answer.pieces) : to_wire_json(answer.body);
    return made;
}

std::string padded(std::string text, std::size_t size) {
    // `text` is an object's opening; a "pad" of `size` bytes closes it.
    return text + R"(,"pad":")" + std::string(size, 'p') + R"("})";
}

TEST(ListMemory, TheAutomationsListHoldsOneDefinitionAtATimeAndKeepsItsOrder) {
    testing::ApiFixture f;
    const fs::path dir = f.context->automations_dir;
    const std::size_t big = kMaxAutomationFileBytes / 2;
    const std::string long_name(150, 'L');  // past the kept prefix, tied over it
    struct Planted {
        std::string folder, id, name, style;
    };
    const std::vector<Planted> planted = {
        {"a-000001", "a-000001", "beta", "s1"},
        {"a-000002", "a-000002", "Alpha", "s2"},
        {"a-000003", "a-000003", "alpha", "s3"},            // ties "Alpha" lower-cased: by id
        {"a-000004", "a-000002", "ALPHA", "s4"},            // ties name and id: as the folder lists it
        {"a-000005", "a-000005", long_name + "b", "s5"},
        {"a-000006", "a-000006", long_name + "a", "s6"},
        {"a-000007", "a-000007", long_name, "s7"},
        {"a-000008", "a-000000", long_name + "a", "s8"},
        {"a-000009", "a-000009", "", "s9"},
        {"a-00000a", "a-00000a", std::string("z\0a", 3), "s10"},
        {"a-00000b", "a-00000b", "z", "s11"},
    };
    for (const Planted& p : planted) {
        fs::create_directories(dir / p.folder);
        Json head{{"id", p.id}, {"name", p.name}, {"enabled", false}, {"runStyle", p.style}};
        std::string text = to_wire_json(head);
        text.pop_back();
        testing::put(dir / p.folder / "automation.json", padded(text, big));
    }
    fs::create_directories(dir / "a-00000c");
    testing::put(dir / "a-00000c" / "automation.json", "not JSON");
    // The last run shown of one of them, beside records of a megabyte.
    for (int n = 1; n <= 12; ++n) {
        const std::string run = fmt::format("r-20260609-1200-{}", n);
        testing::put(run_record_path(f.context->runs_dir, "a-000001", run),
                     padded(fmt::format(R"({{"runId":"{}","status":"done","queuedAt":"2026-06-09T12:00:00Z",)"
                                        R"("endedAt":"2026-06-09T12:0{}:00Z")",
                                        run, n % 10),
                            1 << 20));
    }

    const Made made = ask(f, "/agent/automations");
    // Reading one definition (its text, the count of its tree, its tree)
    // takes about 14 MB; every definition kept until sorted took 54 MB.
    EXPECT_LT(made.peak, 24u << 20);

    // The order of the list built whole, from the definitions kept whole.
    const Json answer = Json::parse(made.text);
    EXPECT_EQ(made.text, to_wire_json(answer));
    const auto whole = list_automations(dir);
    ASSERT_EQ(answer["automations"].size(), whole.size());
    ASSERT_EQ(whole.size(), planted.size());
    for (std::size_t i = 0; i < whole.size(); ++i) {
        const Json& shown = answer["automations"][i];
        EXPECT_EQ(shown["runStyle"], whole[i]["runStyle"]) << i;
        EXPECT_EQ(shown["id"], whole[i]["id"]) << i;
        EXPECT_EQ(shown["name"], whole[i]["name"]) << i;
    }
    const auto first = std::ranges::find(answer["automations"], Json("s1"), [](const Json& a) { return a["runStyle"]; });
    ASSERT_NE(first, answer["automations"].end());
    EXPECT_EQ((*first)["lastRun"], (Json{{"runId", "r-20260609-1200-12"}, {"status", "done"},
                                        {"endedAt", "2026-06-09T12:02:00Z"}}));
}

TEST(ListMemory, LongNamesThatTieAreOrderedAsWholeNamesAndLargeSummariesReadAgain) {
    testing::ApiFixture f;
    const fs::path dir = f.context->automations_dir;
    // Summaries of 1.3 MB: the walk keeps the first ones only.
    const std::string stem(1300 * 1000, 'x');
    const std::vector<std::pair<std::string, std::string>> planted = {
        {"a-000001", stem + "c"}, {"a-000002", stem + "a"}, {"a-000003", stem},
        {"a-000004", stem + "b"}, {"a-000005", stem + "a"}, {"a-000006", "short"}};
    for (const auto& [folder, name] : planted) {
        fs::create_directories(dir / folder);
        testing::put(dir / folder / "automation.json",
                     to_wire_json(Json{{"id", folder}, {"name", name}, {"runStyle", folder}}));
    }
    const Made made = ask(f, "/agent/automations");
    const Json answer = Json::parse(made.text);
    EXPECT_EQ(made.text, to_wire_json(answer));
    const auto whole = list_automations(dir);
    ASSERT_EQ(answer["automations"].size(), planted.size());
    ASSERT_EQ(whole.size(), planted.size());
    for (std::size_t i = 0; i < whole.size(); ++i) {
        EXPECT_EQ(answer["automations"][i]["runStyle"], whole[i]["runStyle"]) << i;
        EXPECT_EQ(answer["automations"][i]["name"], whole[i]["name"]) << i;
    }
}

// The runs list as it was built: every record read, sorted newest first,
// ties as the folder lists them, then cut to the limit.
std::string whole_runs_answer(const fs::path& runs_dir, const std::string& id, std::size_t limit) {
    std::vector<Json> records;
    std::error_code ec;
    for (fs::directory_iterator it(runs_dir / id, ec), end; !ec && it != end; it.increment(ec)) {
        if (auto record = read_run_record(runs_dir, id, it->path().filename().string())) {
            records.push_back(std::move(*record));
        }
    }
    const auto number = [](const Json& r) -> std::uint64_t {
        const std::string run = text_member(r, "runId");
        return parse_u64_saturating(run.substr(run.rfind('-') + 1)).value_or(0);
    };
    std::ranges::stable_sort(records, [&](const Json& a, const Json& b) {
        const std::string qa = text_member(a, "queuedAt");
        const std::string qb = text_member(b, "queuedAt");
        return qa != qb ? qa > qb : number(a) > number(b);
    });
    if (records.size() > limit) records.resize(limit);
    Json runs = Json::array();
    for (Json& r : records) runs.push_back(std::move(r));
    return to_wire_json(Json{{"runs", std::move(runs)}});
}

TEST(ListMemory, TheRunsListKeepsTheNewestKeysNotEveryRecord) {
    testing::ApiFixture f;
    const std::string id = f.create(Json{{"name", "runs"}, {"prompt", "p"}, {"cli", "claude"}});
    ASSERT_FALSE(id.empty());
    const fs::path runs = f.context->runs_dir;
    const std::string long_time = "2026-06-09T12:00:00Z" + std::string(400, '~');
    const auto put_run = [&](const std::string& folder, const std::string& run_id, const std::string& queued) {
        std::string head = to_wire_json(Json{{"runId", run_id}, {"queuedAt", queued}});
        head.pop_back();
        testing::put(run_record_path(runs, id, folder), padded(head, 256 << 10));
    };
    for (int n = 1; n <= 70; ++n) {
        // Queue times over a few minutes, tied within each.
        put_run(fmt::format("r-20260609-1200-{}", n), fmt::format("r-20260609-1200-{}", n % 9),
                fmt::format("2026-06-09T12:0{}:00Z", n % 4));
    }
    // Long queue times sharing their kept prefix, and one tied whole.
    put_run("r-20260609-1300-1", "r-20260609-1300-1", long_time + "b");
    put_run("r-20260609-1300-2", "r-20260609-1300-2", long_time + "a");
    put_run("r-20260609-1300-3", "r-20260609-1300-3", long_time + "c");
    put_run("r-20260609-1300-4", "r-20260609-1300-3", long_time + "c");
    put_run("r-20260609-1300-5", "r-20260609-1300-5", long_time);
    testing::put(run_record_path(runs, id, "r-20260609-1400-1"), "not JSON");
    testing::put(run_record_path(runs, id, "r-20260609-1400-2"), "[1]");

    for (const std::size_t limit : {1u, 50u}) {
        const Made made = ask(f, "/agent/automations/" + id + "/runs", {{"limit", std::to_string(limit)}});
        EXPECT_EQ(made.text, whole_runs_answer(runs, id, limit)) << limit;
        // About 20 MB when every record was kept first.
        EXPECT_LT(made.peak, 4u << 20) << limit;
    }
    // Without a limit: twenty.
    EXPECT_EQ(ask(f, "/agent/automations/" + id + "/runs").text, whole_runs_answer(runs, id, 20));
}

TEST(ListMemory, AnotherCallersRunFileIsReadOnlyInItsTurn) {
    testing::ApiFixture f;
    const std::string id = f.create(Json{{"name", "files"}});
    const std::string run = "r-20260609-1200-1";
    const fs::path folder = run_dir(f.context->runs_dir, id, run);
    ASSERT_TRUE(write_json_file(folder / "run.json", Json{{"runId", run}, {"status", "done"}}));
    const std::string content(kMaxRunFileBytes, 'x');
    testing::put(folder / "out.txt", content);
    const auto file = [&](CallerAccess access, const std::string& path) {
        return f.raw("GET", "/agent/automations/" + id + "/runs/" + run + "/file", "", access, {{"path", path}});
    };

    AutomationAnswer later;
    {
        const PeakRise rise;
        later = file(CallerAccess::ReadOnly, "out.txt");
        // The megabyte read before any turn was taken.
        EXPECT_LT(rise.bytes(), 256u << 10);
    }
    auto* deferred = std::get_if<AutomationFile>(&later);
    ASSERT_NE(deferred, nullptr);
    ASSERT_TRUE(deferred->make);
    EXPECT_GE(deferred->memory, 2 * kMaxRunFileBytes);
    EXPECT_TRUE(deferred->bytes.empty());
    const AutomationFile made = deferred->make();
    EXPECT_EQ(made.status, 200);
    EXPECT_EQ(made.bytes, content);
    EXPECT_EQ(made.content_type, "text/plain; charset=utf-8");

    // The owner's is read at once; refusals are answered before any turn.
    const auto owners = file(CallerAccess::Owner, "out.txt");
    ASSERT_TRUE(std::holds_alternative<AutomationFile>(owners));
    EXPECT_FALSE(std::get<AutomationFile>(owners).make);
    EXPECT_EQ(std::get<AutomationFile>(owners).bytes, content);
    for (const std::string path : {"missing.txt", "../x", ""}) {
        const auto refused = file(CallerAccess::ReadOnly, path);
        ASSERT_TRUE(std::holds_alternative<JsonAnswer>(refused)) << path;
        EXPECT_NE(std::get<JsonAnswer>(refused).status, 200) << path;
    }
}

}  // namespace
}  // namespace telvoro
