/*
 * Checks how an automation's secrets are changed in one shared JSON file, and how its messages are
 * stored, consumed and pruned as one file each. Each of the two fixtures owns a temporary folder
 * and the lock that the store functions take. The secrets tests compare the raw text of the file
 * as well as the parsed map, because a refused change must leave the bytes alone. The message
 * tests give the store fixed millisecond times, which become part of the ids and so decide the
 * order of the listing.
 */
#include "automation/model/secrets.h"

#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "automation/all_messages.h"
#include "base/json.h"
#include "fakes/log_capture.h"
#include "fakes/temp_dir.h"

namespace telvoro {
namespace secrets_test {

using testing::TempDir;
using testing::all_automation_messages;

// Unwraps the parse result without a check, so the text has to be valid JSON.
Json json(std::string_view text) { return parse_json(text).value(); }

class Secrets : public ::testing::Test {
protected:
    // The time is fixed at 1000, and that number ends up in the name of a damaged file moved
    // aside. Tests that need another time call the function directly.
    std::expected<std::vector<std::string>, ApiError> put(std::string_view id, std::string_view body) {
        return put_automation_secrets(state, lock, id, json(body), 1000);
    }
    TempDir dir{"automation-secrets"};
    // Built from `dir`, which therefore has to be declared first.
    std::filesystem::path state = dir / "state";
    std::mutex lock;
};

TEST_F(Secrets, SetRemoveAndKeepOthers) {
    ASSERT_TRUE(put("a-1", R"({"KEY": "k", "OTHER": "o", "GONE": "g"})"));
    ASSERT_TRUE(put("a-2", R"({"HOOK": "https://x"})"));
    // A null and an empty string both remove a secret. The answer lists the names left after the
    // change, without their values.
    EXPECT_EQ(put("a-1", R"({"KEY": "k2", "OTHER": null, "GONE": ""})").value(), std::vector<std::string>{"KEY"});
    const SecretsMap all = read_automation_secrets(state);
    EXPECT_EQ(all.at("a-1"), (std::map<std::string, std::string>{{"KEY", "k2"}}));
    EXPECT_EQ(all.at("a-2").at("HOOK"), "https://x");
    // Compact, owner-only.
    EXPECT_EQ(testing::slurp(secrets_file_path(state)), R"({"a-1":{"KEY":"k2"},"a-2":{"HOOK":"https://x"}})");
    struct stat info {};
    ASSERT_EQ(::stat(secrets_file_path(state).c_str(), &info), 0);
    // The mask drops the file type bits from the mode, leaving the permissions to compare.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // The last secret gone takes the automation's entry with it.
    EXPECT_TRUE(put("a-1", R"({"KEY": null})").value().empty());
    EXPECT_EQ(testing::slurp(secrets_file_path(state)), R"({"a-2":{"HOOK":"https://x"}})");
}

TEST_F(Secrets, RefusalsChangeNothing) {
    ASSERT_TRUE(put("a-1", R"({"KEY": "k"})"));
    const std::string before = testing::slurp(secrets_file_path(state));
    struct Case {
        std::string body;
        std::string message;
    };
    // In a raw string the escape stays as six plain characters, so it is the JSON parser that
    // turns it into a zero byte inside the value.
    const std::string nul_value = R"({"A": "x\u0000y"})";
    // The body with A and B shows that a change is all or nothing: A alone would be accepted, but
    // the number in B refuses both. The long name and the long value are built at run time, 65 and
    // 16385 characters.
    for (const Case& c : {Case{"[1]", R"(the body must be {"NAME": "value"})"},
                          Case{R"({"PATH": "x"})", R"("PATH" is not a usable secret name)"},
                          Case{R"({"1KEY": "x"})", R"("1KEY" is not a usable secret name)"},
                          Case{"{\"" + std::string(65, 'A') + "\": \"x\"}",
                               "\"" + std::string(65, 'A') + "\" is not a usable secret name"},
                          Case{R"({"A": "ok", "B": 5})", "B: the value must be text"},
                          Case{"{\"A\": \"" + std::string(16385, 'x') + "\"}", "A: the value is too long"},
                          Case{nul_value, "A: the value is too long"}}) {
        auto answer = put("a-1", c.body);
        ASSERT_FALSE(answer) << c.body;
        EXPECT_EQ(answer.error(), bad_request(c.message));
    }
    EXPECT_EQ(testing::slurp(secrets_file_path(state)), before);
}

// The limit counts the stored secrets together with the new ones. 99 + 2 = 101 is refused whole
// and leaves 99, while 99 + 1 = 100 is still accepted.
TEST_F(Secrets, AtMostOneHundred) {
    Json body = Json::object();
    for (int i = 0; i < 99; ++i) body["S" + std::to_string(i)] = "v";
    ASSERT_TRUE(put_automation_secrets(state, lock, "a-1", body, 0));
    EXPECT_EQ(put("a-1", R"({"X": "v", "Y": "v"})").error(), bad_request("at most 100 secrets"));
    EXPECT_EQ(read_automation_secrets(state).at("a-1").size(), 99u);
    EXPECT_EQ(put("a-1", R"({"X": "v"})").value().size(), 100u);
}

TEST_F(Secrets, DamagedFileIsMovedAsideNotOverwritten) {
    testing::LogCapture log;
    testing::put(secrets_file_path(state), R"({"a-9": {"KEY": "keep me"}, "a-8": [)");
    // Reading a damaged file gives an empty map, so a change that simply wrote its result back
    // would destroy the other automations' secrets.
    EXPECT_TRUE(read_automation_secrets(state).empty());
    ASSERT_TRUE(put("a-1", R"({"KEY": "k"})"));
    // The old bytes survive unchanged under a name ending in the time given to the change.
    EXPECT_EQ(testing::slurp(state / "automation-secrets.json.unreadable-1000"),
              R"({"a-9": {"KEY": "keep me"}, "a-8": [)");
    EXPECT_EQ(read_automation_secrets(state).size(), 1u);
    EXPECT_TRUE(log.has("could not be read; moved aside"));

    // Wrong shape counts as damaged too.
    testing::put(secrets_file_path(state), R"({"a-9": {"KEY": 1}})");
    EXPECT_TRUE(read_automation_secrets(state).empty());
    // Called directly with 2000 because the name ending in 1000 is already taken by the first
    // damaged file.
    ASSERT_TRUE(put_automation_secrets(state, lock, "a-1", json(R"({"KEY": "k"})"), 2000));
    EXPECT_TRUE(std::filesystem::exists(state / "automation-secrets.json.unreadable-2000"));
}

// A folder in place of the secrets file cannot be read as one, and the name it would be moved to
// is taken by a folder that is not empty, so the rename fails as well. With both ways closed, the
// change has to be refused.
TEST_F(Secrets, FileThatCannotBeMovedAsideRefusesTheChange) {
    testing::LogCapture log;
    std::filesystem::create_directories(secrets_file_path(state));  // a folder in place of the file
    testing::put(secrets_file_path(state) / "inside", "x");
    testing::put(state / "automation-secrets.json.unreadable-1000" / "blocker", "x");
    auto answer = put("a-1", R"({"KEY": "k"})");
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().status, 500);
    EXPECT_EQ(answer.error().message, "secrets not saved: the secrets file cannot be read and was left as it is");
    EXPECT_TRUE(std::filesystem::exists(secrets_file_path(state) / "inside"));
}

class Messages : public ::testing::Test {
protected:
    // The millisecond time goes into the id, while the creation text is the same for each message.
    // A null `consumed_at` stores the message as still waiting.
    Json store(const char* category, std::int64_t ms, Json consumed_at = nullptr) {
        return store_automation_message(dir.path(), lock, "a-1",
                                        NewMessage{category, "text", "2026-03-15T09:07:00Z", "user", consumed_at}, ms)
            .value();
    }
    TempDir dir{"automation-messages"};
    std::mutex lock;
};

TEST_F(Messages, StoredReadAndConsumedInOrder) {
    const Json first = store("process", 1773565620000);
    const Json second = store("optimize", 1773565620000);  // the same millisecond
    const Json third = store("process", 1773565620001);
    EXPECT_NE(first["id"], second["id"]);
    EXPECT_TRUE(std::string(first["id"]).starts_with("m-1773565620000-"));
    // "m-", thirteen digits of milliseconds, a dash and four more characters make 20. Those last
    // four have to tell two messages of one millisecond apart.
    EXPECT_EQ(std::string(first["id"]).size(), 2u + 13u + 1u + 4u);
    EXPECT_EQ(first["consumedAt"], nullptr);
    EXPECT_EQ(first["consumedBy"], nullptr);
    const auto all = all_automation_messages(dir.path(), "a-1");
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[2].second["id"], third["id"]);

    // Takes at most one message although two of this category wait. The time here is in seconds:
    // 1773565680 is one minute after the messages' 1773565620000 ms, hence 09:08:00Z below.
    const auto taken = consume_messages(dir.path(), lock, "a-1", "process", 1, "r-20260315-0907-1", 1773565680);
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0]["id"], first["id"]);
    EXPECT_EQ(taken[0]["consumedAt"], "2026-03-15T09:08:00Z");
    EXPECT_EQ(taken[0]["consumedBy"], "r-20260315-0907-1");
    for (const auto& [path, message] : all_automation_messages(dir.path(), "a-1")) {
        if (message["id"] == first["id"]) {
            // What was returned has to equal what is now on disk, consumed fields included.
            EXPECT_EQ(message, taken[0]);
        }
    }
    // Optimize messages are never taken by a process request.
    const auto rest = consume_messages(dir.path(), lock, "a-1", "process", 100, "r-2", 0);
    ASSERT_EQ(rest.size(), 1u);
    EXPECT_EQ(rest[0]["id"], third["id"]);
    EXPECT_TRUE(consume_messages(dir.path(), lock, "a-1", "process", 100, "r-3", 0).empty());
    // Not JSON or not ".json": ignored.
    testing::put(messages_dir(dir.path(), "a-1") / "m-0.json", "{broken");
    // The content is valid JSON, so only the upper-case suffix can keep this file out of the
    // listing.
    testing::put(messages_dir(dir.path(), "a-1") / "m-1.JSON", "{}");
    EXPECT_EQ(all_automation_messages(dir.path(), "a-1").size(), 3u);
}

TEST_F(Messages, TheTwoHundredAndFirstRemovesConsumedFirstThenOldest) {
    // 199 stored before, the oldest of them consumed.
    const auto folder = messages_dir(dir.path(), "a-1");
    for (int i = 0; i < 199; ++i) {
        // Padding to thirteen digits makes the order of the names the order of age: the ids run
        // from 1000 to 1198, and 1000 is the consumed one.
        const std::string id = fmt::format("m-{:013}-0000", 1000 + i);
        testing::put(folder / (id + ".json"),
                     fmt::format(R"({{"id": "{}", "category": "process", "consumedAt": {}}})", id,
                                 i == 0 ? R"("2026-01-01T00:00:00Z")" : "null"));
    }
    // The 200th message just fits, so nothing is removed yet.
    const Json newest = store("process", 5000);
    const auto first_id = [&] {
        return all_automation_messages(dir.path(), "a-1").front().second["id"].get<std::string>();
    };
    ASSERT_EQ(all_automation_messages(dir.path(), "a-1").size(), 200u);
    EXPECT_EQ(first_id(), "m-0000000001000-0000");
    // The 201st: the consumed one goes although it is not the oldest unconsumed.
    store("process", 6000);
    EXPECT_EQ(all_automation_messages(dir.path(), "a-1").size(), 200u);
    EXPECT_EQ(first_id(), "m-0000000001001-0000");
    // None consumed: the oldest goes.
    store("process", 7000);
    const auto all = all_automation_messages(dir.path(), "a-1");
    ASSERT_EQ(all.size(), 200u);
    EXPECT_EQ(first_id(), "m-0000000001002-0000");
    // 1000 and 1001 are gone, so 1002 to 1198 fill places 0 to 196. The message stored at 5000
    // comes next at 197, followed by 6000 and 7000.
    EXPECT_EQ(all[197].second["id"], newest["id"]);
}

}  // namespace secrets_test
}  // namespace telvoro
