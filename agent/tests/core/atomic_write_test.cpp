/*
 * Writes real files below a temporary folder and checks their content, their permission bits, the
 * folders made on the way and what a failed write leaves behind. The fixture fixes the umask
 * before each test and restores it afterwards, because the expected modes depend on it. Its
 * temp_for rebuilds the writer's temporary name, so a test can plant a link there or look for a
 * leftover; the two must stay in step.
 */
#include "core/atomic_write.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "fakes/temp_dir.h"

namespace telvoro {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

class AtomicWrite : public ::testing::Test {
protected:
    void SetUp() override {
        // The umask belongs to the whole process. Under 022 a file requested as 0666 ends up 0644
        // and a folder requested as 0777 ends up 0755.
        old_umask_ = ::umask(022);
    }
    void TearDown() override { ::umask(old_umask_); }

    static std::string read(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }
    static unsigned mode_of(const fs::path& path) {
        struct stat st {};
        // lstat does not follow links, so a link left at the path would be measured itself.
        EXPECT_EQ(::lstat(path.c_str(), &st), 0);
        // Drops the file type and keeps the permission, setuid, setgid and sticky bits.
        return st.st_mode & 07777;
    }
    // For state/live.json in process 42 this gives state/.live.json.42.tmp.
    fs::path temp_for(const fs::path& target) const {
        return target.parent_path() / fmt::format(".{}.{}.tmp", target.filename().string(), ::getpid());
    }
    std::vector<std::string> names_in(const fs::path& dir) const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
        // Directory iteration has no fixed order, so the names are sorted before they are
        // compared.
        std::sort(names.begin(), names.end());
        return names;
    }

    TempDir temp_{"atomic_write_test"};
    fs::path dir_ = temp_.path();
    mode_t old_umask_ = 0;
};

TEST_F(AtomicWrite, CreatesTheFolderChainAndLeavesNoTemporaryFile) {
    const fs::path target = dir_ / "a" / "b" / "c" / "status.json";
    ASSERT_TRUE(write_file_atomically_default(target, "first"));
    EXPECT_EQ(read(target), "first");
    EXPECT_EQ(mode_of(target), 0644u);
    EXPECT_EQ(mode_of(dir_ / "a" / "b"), 0755u);

    // A second write replaces the existing file. The null in the middle shows that the length of
    // the data counts, not a terminator.
    ASSERT_TRUE(write_file_atomically_default(target, std::string("sec\0ond", 7)));
    EXPECT_EQ(read(target), std::string("sec\0ond", 7));
    EXPECT_EQ(names_in(target.parent_path()), std::vector<std::string>{"status.json"});
}

TEST_F(AtomicWrite, ParentThatIsAFileFailsBeforeAnyTemporaryFile) {
    std::ofstream(dir_ / "plain") << "x";
    auto written = write_file_atomically(dir_ / "plain" / "status.json", "data", true);
    ASSERT_FALSE(written);
    // Asks only that the system error is passed on, not which one it is.
    EXPECT_NE(written.error().sys_errno, 0);
    EXPECT_EQ(names_in(dir_), std::vector<std::string>{"plain"});
    EXPECT_EQ(read(dir_ / "plain"), "x");
}

TEST_F(AtomicWrite, OwnerOnlyReplacesAWiderFile) {
    const fs::path target = dir_ / "secret.json";
    std::ofstream(target) << "old";
    ::chmod(target.c_str(), 0666);
    ASSERT_TRUE(write_file_atomically(target, "new", true));
    EXPECT_EQ(read(target), "new");
    // The 0666 of the old file must not carry over to the new content.
    EXPECT_EQ(mode_of(target), 0600u);
}

TEST_F(AtomicWrite, DoesNotFollowALinkPlantedAtTheTemporaryName) {
    const fs::path victim = dir_ / "victim";
    std::ofstream(victim) << "untouched";
    const fs::path target = dir_ / "state" / "live.json";
    fs::create_directory(dir_ / "state");
    // Writing through this link would put the payload into the victim.
    fs::create_symlink(victim, temp_for(target));

    ASSERT_TRUE(write_file_atomically_default(target, "payload"));
    EXPECT_EQ(read(victim), "untouched");
    EXPECT_EQ(read(target), "payload");
    EXPECT_FALSE(fs::is_symlink(fs::symlink_status(target)));
    // symlink_status looks at the link itself; a plain exists would follow it and report a
    // dangling link as absent.
    EXPECT_FALSE(fs::exists(fs::symlink_status(temp_for(target))));
}

TEST_F(AtomicWrite, FailedRenameLeavesTheTargetAlone) {
    // A non-empty folder cannot be replaced by a file.
    const fs::path target = dir_ / "busy";
    fs::create_directories(target / "inside");
    auto written = write_file_atomically_default(target, "data");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().sys_errno, EISDIR);
    EXPECT_TRUE(fs::is_directory(target / "inside"));
    // The temporary file stays behind and is reused by the next write to the same name.
    EXPECT_EQ(read(temp_for(target)), "data");
}

TEST_F(AtomicWrite, JsonIsPrettyWithTwoBlankIndentsInFieldOrder) {
    OrderedJson value;
    value["schema"] = 1;
    // z goes in before a, so sorted output would fail the comparison.
    value["inner"] = {{"z", "last"}, {"a", OrderedJson::array({1, 2})}};
    value["empty_object"] = OrderedJson::object();
    value["empty_array"] = OrderedJson::array();
    const fs::path target = dir_ / "record.json";
    ASSERT_TRUE(write_json_file(target, value));
    EXPECT_EQ(read(target),
              "{\n"
              "  \"schema\": 1,\n"
              "  \"inner\": {\n"
              "    \"z\": \"last\",\n"
              "    \"a\": [\n"
              "      1,\n"
              "      2\n"
              "    ]\n"
              "  },\n"
              "  \"empty_object\": {},\n"
              "  \"empty_array\": []\n"
              "}");

    // Json sorts its keys where OrderedJson keeps the order of insertion, so b and a come out
    // swapped.
    ASSERT_TRUE(write_json_file(target, Json{{"b", 1}, {"a", 2}}));
    EXPECT_EQ(read(target), "{\n  \"a\": 2,\n  \"b\": 1\n}");
}

}  // namespace
}  // namespace telvoro
