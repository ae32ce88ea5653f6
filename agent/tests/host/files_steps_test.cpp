// A long file operation (a folder's listing, a file's hash) runs in short
// steps: each step reads a bounded amount, and the answer is the one the
// whole operation gives at once.

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "base/files.h"
#include "host/file_tree.h"
#include "host/files/file_api.h"
#include "host/files/file_entry.h"

namespace telvoro {
namespace {

namespace fs = std::filesystem;
using namespace files_test;

class FilesSteps : public ::testing::Test {
protected:
    void SetUp() override {
        base = make_temp_folder();
        build_tree(base, "d home/ann");
        home = (base / "home/ann").string();
        description.slash_style = true;
        description.os_name = "linux";
    }
    void TearDown() override { remove_temp_folder(base); }

    // The operation's steps run here one by one: the answer and the steps taken.
    std::pair<FileAnswer, int> in_steps(const std::string& operation, const std::string& relative) {
        FileStart start = start_file_operation(FileJob{description, FileAccount{"ann", "", home}, "GET", operation,
                                                       {{"path", (fs::path(home) / relative).string()}}, Json()});
        if (auto* answer = std::get_if<FileAnswer>(&start)) return {std::move(*answer), 0};
        const FileSteps& step = std::get<FileSteps>(start);
        for (int steps = 1;; ++steps) {
            if (auto answer = step()) return {std::move(*answer), steps};
        }
    }

    fs::path base;
    std::string home;
    FileHostDescription description;
};

TEST_F(FilesSteps, AListingOfThousandsOfEntriesGoesInStepsWithTheSameAnswer) {
    const fs::path folder = fs::path(home) / "many";
    fs::create_directories(folder / "Sub");
    for (int i = 0; i < 2500; ++i) {
        // Mixed case, so the order across steps is the sort's, not the folder's.
        const std::string name = (i % 2 ? "B" : "a") + std::to_string(i);
        UniqueFd(::open((folder / name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
    }
    const auto [answer, steps] = in_steps("list", "many");
    EXPECT_GE(steps, 3);  // 2 501 entries, 1 024 a step
    ASSERT_EQ(answer.status, 200);
    auto whole = list_dir_json(UniqueFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)), folder.string());
    ASSERT_TRUE(whole);
    EXPECT_EQ(file_answer_text(answer), *whole);
    const Json listed = Json::parse(*whole);
    ASSERT_EQ(listed["entries"].size(), 2501u);
    EXPECT_EQ(listed["entries"][0]["name"], "Sub");
    EXPECT_EQ(listed["entries"][1]["name"], "a0");
}

TEST_F(FilesSteps, AHashReadsAtMostItsStepAtATime) {
    const fs::path file = fs::path(home) / "big.bin";
    {
        UniqueFd out(::open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
        ASSERT_EQ(::ftruncate(out.get(), static_cast<off_t>(2 * kHashStepBytes + 5)), 0);
    }
    const auto [answer, steps] = in_steps("hash", "big.bin");
    EXPECT_EQ(steps, 3);
    UniqueFd in(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    auto digest = sha256_of_fd(in.get());
    ASSERT_TRUE(digest);
    EXPECT_EQ(answer.body, (Json{{"sha256", *digest}}));

    // What is refused before any read is answered at once.
    EXPECT_EQ(in_steps("hash", "missing.bin").first.status, 404);
    EXPECT_EQ(in_steps("list", "missing").second, 0);
}

}  // namespace
}  // namespace telvoro
