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
#include "host/files/file_api.h"
#include "host/files/file_entry.h"
#include "host/files/file_tree.h"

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

    // The operation's steps run here one by one: the answer and the steps
    // taken. A listing is counted first, as for a caller whose memory is
    // held in turn, unless `count` is false.
    std::pair<FileAnswer, int> in_steps(const std::string& operation, const std::string& relative,
                                        bool count = true) {
        FileStart start = start_file_operation(FileJob{description, FileAccount{"ann", "", home}, "GET", operation,
                                                       {{"path", (fs::path(home) / relative).string()}}, Json()});
        if (auto* answer = std::get_if<FileAnswer>(&start)) return {std::move(*answer), 0};
        if (auto* listing = std::get_if<ListingSteps>(&start)) {
            while (count && !listing->count()) {
            }
            FileSteps read = std::move(listing->read);
            start = std::move(read);
        }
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
    // Names whose text the answer escapes or replaces, and links: the
    // length counted as they are read must be the text's.
    for (const char* odd : {"q\"uote\\", "\x01ctl\t", "bad\xff\xfe", "\xc3\x9cml\xc3\xa4ut"}) {
        UniqueFd(::open((folder / odd).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
    }
    fs::create_symlink("Sub", folder / "to-sub");
    fs::create_symlink("nowhere", folder / "dangling");
    const auto [answer, steps] = in_steps("list", "many");
    EXPECT_GE(steps, 3);  // 2 507 entries, 1 024 a step
    ASSERT_EQ(answer.status, 200);
    auto whole = list_dir_json(UniqueFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)), folder.string());
    ASSERT_TRUE(whole);
    // Made a window at a time, as often as asked, at the length given ahead.
    ASSERT_TRUE(answer.pieces);
    ASSERT_TRUE(answer.pieces_length);
    EXPECT_EQ(*answer.pieces_length, whole->size());
    EXPECT_EQ(file_answer_text(answer), *whole);
    EXPECT_EQ(file_answer_text(answer), *whole);
    EXPECT_EQ(file_answer_text(in_steps("list", "many", false).first), *whole);
    const Json listed = Json::parse(*whole);
    ASSERT_EQ(listed["entries"].size(), 2507u);
    EXPECT_EQ(listed["entries"][0]["name"], "Sub");
    EXPECT_EQ(listed["entries"][1]["name"], "to-sub");
    EXPECT_EQ(listed["entries"][2]["name"], "\x01ctl\t");

    // An empty folder: the frame alone.
    fs::create_directories(folder / "Sub/empty");
    const FileAnswer empty = in_steps("list", "many/Sub/empty").first;
    ASSERT_TRUE(empty.pieces_length);
    EXPECT_EQ(*empty.pieces_length, file_answer_text(empty).size());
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
