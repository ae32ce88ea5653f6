/*
 * Writes a choice file at the path cli_choice_path gives, reads the folder back with
 * read_cli_choices and compares the whole result. Reading is all or nothing: one value that is not
 * text empties the result, including the entries beside it that are fine.
 */
#include "sessions/tools/cli_choices.h"

#include <sys/stat.h>

#include <chrono>

#include <gtest/gtest.h>

#include "fakes/temp_dir.h"

namespace telvoro {
namespace {

TEST(CliChoices, ReadsAnObjectOfTextsAndNothingElse) {
    const struct {
        const char* name;
        const char* content;  // none: no file
        CliChoices expected;
    } cases[] = {
        {"missing", nullptr, {}},
        {"choices", R"({"claude":"/opt/bin/claude","codex":"/usr/local/bin/codex"})",
         {{"claude", "/opt/bin/claude"}, {"codex", "/usr/local/bin/codex"}}},
        {"empty object", "{}", {}},
        {"a number among texts", R"({"claude":"/opt/bin/claude","gemini":3})", {}},
        {"an array", R"(["/opt/bin/claude"])", {}},
        {"not JSON", "claude=/opt/bin/claude", {}},
    };
    for (const auto& c : cases) {
        testing::TempDir dir("cli-choices");
        if (c.content) testing::put(cli_choice_path(dir.path()), c.content);
        EXPECT_EQ(read_cli_choices(dir.path()), c.expected) << c.name;
    }
}

// What sits at the name in place of a small file reads as no choices, at once.
TEST(CliChoices, AFifoAFolderOrAHugeFileIsNoChoice) {
    testing::TempDir dir("cli-choices");
    const auto path = cli_choice_path(dir.path());
    // A plain blocking open of a FIFO for reading waits for a writer, and none comes here, so a
    // reader that did that would hang the test before the time check is reached.
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(read_cli_choices(dir.path()).empty());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));

    std::filesystem::remove(path);
    std::filesystem::create_directory(path);
    EXPECT_TRUE(read_cli_choices(dir.path()).empty());

    std::filesystem::remove(path);
    // Well-formed JSON with a usable claude entry, so only its size, just over 70 KiB, can make it
    // read as empty.
    testing::put(path, R"({"claude":"/opt/bin/claude","pad":")" + std::string(70 * 1024, 'x') + "\"}");
    EXPECT_TRUE(read_cli_choices(dir.path()).empty());
}

}  // namespace
}  // namespace telvoro
