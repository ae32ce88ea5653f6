// The memory a read of the automation store takes when the home's user
// planted crafted files in it: every allocation of this test program is
// counted, and the peak must stay a small part of what a tree of the files
// would take (a 4 MiB definition of empty objects built about 100 MB).

#include <set>
#include <string>

#include <gtest/gtest.h>

#include "automation/all_messages.h"
#include "automation/api_fixture.h"
#include "automation/model/secrets.h"
#include "automation/model/store.h"
#include "base/json.h"
#include "fakes/counted_allocations.h"
#include "fakes/temp_dir.h"

namespace telvoro {
namespace {

namespace fs = std::filesystem;
using testing::counted::PeakRise;

// A definition of just under 4 MiB whose "pad" is `item` over and over.
std::string crafted_definition(const std::string& id, const std::string& name, const std::string& item) {
    std::string text = R"({"id":")" + id + R"(","name":")" + name + R"(","enabled":false,"pad":[)";
    const std::size_t size = kMaxAutomationFileBytes - 64;
    text.reserve(size + 4);
    while (text.size() + item.size() + 3 < size) text += item + ",";
    text += item + "]}";
    return text;
}

void plant(const fs::path& automations, const std::string& id, const std::string& text) {
    fs::create_directories(automations / id);
    testing::put(automations / id / "automation.json", text);
}

TEST(StoreMemory, ACraftedDefinitionIsRefusedBeforeItsTreeIsBuilt) {
    const testing::TempDir dir("store-memory");
    for (const std::string item : {"{}", "[]", "0", R"("")"}) {
        plant(dir.path(), "a-1", crafted_definition("a-1", "n", item));
        const PeakRise rise;
        EXPECT_FALSE(load_automation(dir.path(), "a-1").has_value()) << item;
        // The file's text and the reader's own buffers, no tree.
        EXPECT_LT(rise.bytes(), 12u << 20) << item;
    }
}

TEST(StoreMemory, ALargeDefinitionOfFewValuesIsStillRead) {
    const testing::TempDir dir("store-memory");
    // A 4 MiB prompt, and 100 000 small values: what a real definition holds, and more.
    plant(dir.path(), "a-1",
          R"({"id":"a-1","name":"n","prompt":")" + std::string(kMaxAutomationFileBytes - 100, 'p') + R"("})");
    std::string many = R"({"id":"a-2","name":"n","pad":[0)";
    for (int n = 1; n < 100000; ++n) many += ",0";
    plant(dir.path(), "a-2", many + "]}");
    const auto prompt = load_automation(dir.path(), "a-1");
    ASSERT_TRUE(prompt.has_value());
    EXPECT_EQ((*prompt)["prompt"].get<std::string>().size(), kMaxAutomationFileBytes - 100);
    const auto numbers = load_automation(dir.path(), "a-2");
    ASSERT_TRUE(numbers.has_value());
    EXPECT_EQ((*numbers)["pad"].size(), 100000u);
}

TEST(StoreMemory, ListingsOfManyMessagesHoldAWindowOfNamesNotTheMessages) {
    testing::ApiFixture f;
    const std::string id = f.create(Json{{"name", "many"}, {"prompt", "p"}, {"cli", "claude"}});
    ASSERT_FALSE(id.empty());
    const fs::path messages = f.context->automations_dir / id / "messages";
    fs::create_directories(messages);
    constexpr int kMessages = 20000;
    for (int n = kMessages; n > 0; --n) {  // written out of order
        testing::put(messages / fmt::format("{:08d}-m.json", n),
                     fmt::format(R"({{"category":"process","consumedAt":null,"createdAt":"2026-01-02T03:04:05Z",)"
                                 R"("createdBy":"u","text":"message {} with a little text to it"}})",
                                 n));
    }
    testing::put(messages / "00000005-x.json", "not JSON");
    const auto route = [&] {
        auto answer = f.raw("GET", "/agent/automations/" + id + "/messages", "", CallerAccess::ReadOnly);
        return std::get<JsonAnswer>(std::move(answer));
    };
    const JsonAnswer answer = route();
    ASSERT_TRUE(answer.pieces);
    std::size_t bytes = 0;
    {
        // Eight listings at once, each read a window at a time and passed on.
        std::vector<BodyPieces> readers;
        for (int n = 0; n < 8; ++n) readers.push_back(route().pieces());
        const PeakRise rise;
        for (bool more = true; more;) {
            more = false;
            for (auto& pieces : readers) {
                std::string window;
                if (pieces && pieces(window, 65536)) more = true;
                else pieces = nullptr;
                bytes += window.size();
            }
        }
        // Tens of megabytes when every message was read first.
        EXPECT_LT(rise.bytes(), 4u << 20);
    }
    // Byte for byte what the list built whole was.
    const std::string text = testing::answer_text(answer.pieces);
    EXPECT_EQ(bytes, 8 * text.size());
    Json whole = Json::array();
    for (auto& [path, message] : testing::all_automation_messages(f.context->automations_dir, id)) {
        whole.push_back(std::move(message));
    }
    ASSERT_EQ(whole.size(), std::size_t{kMessages});
    EXPECT_EQ(text, to_wire_json(Json{{"messages", std::move(whole)}}));
}

// A definition of 4 MiB and its run's record of 4 MiB, read or exported by
// a caller without Owner access: the answer is made only in the caller's
// memory turn, which asks for the text, its tree and the answer's text, so a
// caller that waits for its turn holds none of it; the answers are what the
// whole ones were, byte for byte.
TEST(StoreMemory, LargeDefinitionsAndRunsAreReadInTheirCallersTurn) {
    testing::ApiFixture f;
    const std::string id = f.create(Json{{"name", "large"}, {"prompt", "p"}, {"cli", "claude"}});
    ASSERT_FALSE(id.empty());
    const fs::path folder = f.context->automations_dir / id;
    auto definition = load_automation(f.context->automations_dir, id);
    ASSERT_TRUE(definition.has_value());
    (*definition)["prompt"] = std::string(kMaxAutomationFileBytes - 4096, 'p');
    testing::put(folder / "automation.json", to_wire_json(*definition));
    fs::create_directories(folder / "messages");
    for (int n = 0; n < 5000; ++n) {  // more than a window of names
        testing::put(folder / "messages" / fmt::format("{:08d}-m.json", n),
                     fmt::format(R"({{"category":"process","consumedAt":null,"createdAt":"2026-01-02T03:04:05Z",)"
                                 R"("createdBy":"u","text":"message {}"}})",
                                 n));
    }
    testing::put(folder / "messages" / "00000007-x.json", "not JSON");
    const fs::path run = f.context->runs_dir / id / "r-1";
    fs::create_directories(run);
    testing::put(run / "run.json", to_wire_json(Json{{"runId", "r-1"}, {"automationId", id}, {"status", "done"},
                                                     {"output", std::string(kMaxAutomationFileBytes - 4096, 'o')}}));

    const std::string base = "/agent/automations/" + id;
    for (const std::string& path : {base, base + "/export", base + "/runs/r-1"}) {
        const std::size_t before = testing::counted::g_live.load();
        auto routed = f.raw("GET", path, "", CallerAccess::ReadOnly);
        // The whole tree, and every message, when the answer was made at once.
        EXPECT_LT(testing::counted::g_live.load() - before, 1u << 20) << path;
        ASSERT_TRUE(std::holds_alternative<JsonAnswer>(routed)) << path;
        const JsonAnswer& answer = std::get<JsonAnswer>(routed);
        EXPECT_TRUE(answer.more) << path;
        EXPECT_GE(answer.memory, 3 * (kMaxAutomationFileBytes - 4096)) << path;
    }

    const auto whole = [&](const std::string& path) {
        return testing::ApiFixture::whole(std::get<JsonAnswer>(f.raw("GET", path, "", CallerAccess::ReadOnly)));
    };
    EXPECT_EQ(whole(base).body, with_derived_fields(f.context->automations_dir, *definition));
    Json messages = Json::array();
    for (auto& [path, message] : testing::all_automation_messages(f.context->automations_dir, id)) {
        messages.push_back(Json{{"category", message["category"]},
                                {"text", message["text"]},
                                {"createdAt", message["createdAt"]},
                                {"consumedAt", message["consumedAt"]}});
    }
    ASSERT_EQ(messages.size(), 5000u);
    auto exported = std::get<JsonAnswer>(f.raw("GET", base + "/export", "", CallerAccess::ReadOnly));
    while (exported.more) exported = *exported.more();
    ASSERT_TRUE(exported.pieces);
    EXPECT_EQ(testing::answer_text(exported.pieces),
              to_wire_json(Json{{"format", "telvoro-automation/1"}, {"automation", *definition}, {"messages", messages}}));
    const JsonAnswer read_run = whole(base + "/runs/r-1");
    EXPECT_EQ(read_run.status, 200);
    EXPECT_EQ(read_run.body["output"].get<std::string>().size(), kMaxAutomationFileBytes - 4096);

    // What is gone meanwhile is answered as gone.
    fs::remove_all(run);
    EXPECT_EQ(whole(base + "/runs/r-1").status, 404);
}

// A message stored beside thousands the home's user planted trims the
// oldest past the most kept, consumed ones first, as a sort of them all
// would, holding a window of names and one message at a time.
TEST(StoreMemory, AMessageStoredBesideThousandsTrimsTheOldestHoldingNoneOfThem) {
    testing::ApiFixture f;
    const std::string id = f.create(Json{{"name", "many"}, {"prompt", "p"}, {"cli", "claude"}});
    ASSERT_FALSE(id.empty());
    const fs::path messages = f.context->automations_dir / id / "messages";
    fs::create_directories(messages);
    constexpr int kPlanted = 20000;
    std::vector<std::pair<std::string, bool>> planted;  // name, consumed
    for (int n = 0; n < kPlanted; ++n) {
        const bool consumed = n % 3 == 0;
        const std::string name = fmt::format("{:08d}-m.json", n);
        testing::put(messages / name,
                     fmt::format(R"({{"category":"process","consumedAt":{},"createdAt":"2026-01-02T03:04:05Z",)"
                                 R"("createdBy":"u","text":"message {}"}})",
                                 consumed ? R"("2026-01-03T00:00:00Z")" : "null", n));
        planted.emplace_back(name, consumed);
    }
    testing::put(messages / "00000004-x.json", "not JSON");  // neither counted nor removed

    JsonAnswer stored;
    {
        const PeakRise rise;
        stored = std::get<JsonAnswer>(f.raw("POST", "/agent/automations/" + id + "/messages",
                                            R"({"category":"process","text":"the newest"})", CallerAccess::Drive));
        // Every message's tree at once before.
        EXPECT_LT(rise.bytes(), 4u << 20);
    }
    ASSERT_EQ(stored.status, 201) << stored.body.dump();

    // What the sort of all of them kept: consumed first, each group oldest first.
    planted.emplace_back(text_member(stored.body, "id") + ".json", false);
    std::ranges::stable_partition(planted, [](const auto& entry) { return entry.second; });
    std::set<std::string> expected{"00000004-x.json"};
    for (std::size_t i = planted.size() - kMaxMessagesPerAutomation; i < planted.size(); ++i) {
        expected.insert(planted[i].first);
    }
    std::set<std::string> left;
    for (const auto& entry : fs::directory_iterator(messages)) left.insert(entry.path().filename().string());
    EXPECT_EQ(left, expected);
}

}  // namespace
}  // namespace telvoro
